// SPDX-License-Identifier: Apache-2.0
// SKF_EncryptUpdate of 16 MiB in 1 MiB calls against the bare transfers of the same bytes, in
// one run on the same virtual tokens: one with a bulk channel (FF 01 / FF 02 sector transfers),
// one without (the "EncryptUpdate" commands). OpenSSL's SM4-ECB on the same data gives the scale.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <zelvar_q5/skf.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi_channel.h"
#include "side_by_side.h"
#include "token_process.h"

namespace {

using zq5::platform::scsi_direction;
using zq5::platform::scsi_outcome;

// Both loops over this total run without a remainder step, so it must stay a multiple of k_call
// and of k_bulk_piece: here 16 library calls or 512 bulk pieces a pass.
constexpr std::size_t k_total = 16U << 20;
constexpr std::size_t k_call = 1U << 20;
constexpr std::uint32_t k_timeout_ms = 5000;
// The bulk command carries this length in two bytes, so it must stay below 65536; it also has to
// fit in token_paths::buffer.
constexpr std::uint32_t k_bulk_piece = 32768;
// The reserved store and the first key in it: what SKF_SetSymmKey gives on a fresh token.
constexpr std::uint16_t k_reserved = 0xFFF0;
constexpr std::uint16_t k_first_key = 1;

// One token: the library's key on it, and a channel of our own for the bare transfers.
struct token_paths {
  zq5::bench::token_process process;
  DEVHANDLE device = nullptr;
  HANDLE key = nullptr;
  std::unique_ptr<zq5::platform::scsi_channel> channel;
  std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(k_total);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(k_call + 64);
  // Used for both directions: an answer overwrites what was sent, so the bulk path copies its
  // plaintext in again for each piece.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);

  // Returns nullptr on success, otherwise a message for stderr. The token process must be running
  // and the environment set by then. After a failure the handles obtained so far stay in place for
  // close().
  const char* open(const char* serial) {
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    if (SKF_ConnectDev(const_cast<char*>(serial), &device) != SAR_OK)
      return "SKF_ConnectDev failed";
    BYTE value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (SKF_SetSymmKey(device, value, SGD_SM4_ECB, &key) != SAR_OK) return "SKF_SetSymmKey failed";
    // All zero: ECB takes no IV, and padding type 0 means none, which is why library_once can
    // expect exactly as many bytes out as in.
    BLOCKCIPHERPARAM parameters{};
    if (SKF_EncryptInit(key, parameters) != SAR_OK) return "SKF_EncryptInit failed";
    const char* failure = nullptr;
    channel = zq5::bench::open_raw_channel(process.socket(), &failure);
    return failure;
  }

  // Also works after a failed or skipped open(), because unset handles are passed over. The
  // process stops last, since the key, the device and the channel all depend on it.
  void close() {
    if (key != nullptr) SKF_CloseHandle(key);
    if (device != nullptr) SKF_DisConnectDev(device);
    channel.reset();
    process.stop();
  }

  bool library_once() {
    for (std::size_t at = 0; at < k_total; at += k_call) {
      // In and out: the room in the buffer before the call, the bytes written after it, so it is
      // set anew for each call.
      auto length = static_cast<ULONG>(out.size());
      if (SKF_EncryptUpdate(key, plain.data() + at, static_cast<ULONG>(k_call), out.data(),
                            &length) != SAR_OK ||
          length != k_call) {
        return false;
      }
    }
    return true;
  }

  bool good(const scsi_outcome& o) const {
    return o.kind == scsi_outcome::completed && o.scsi_status == 0;
  }

  // The same bytes in 32 KiB sector transfers, the cipher mode on around them.
  bool raw_bulk_once() {
    const std::array<std::uint8_t, 12> mode_on = {0xFB, 0x01};
    const std::array<std::uint8_t, 12> mode_off = {0xFB, 0x00};
    if (!good(channel->execute(mode_on, scsi_direction::out, nullptr, 0, k_timeout_ms)))
      return false;
    for (std::size_t at = 0; at < k_total; at += k_bulk_piece) {
      std::array<std::uint8_t, 12> cdb = {0xFF, 0x01, 0x01};
      // The algorithm goes into bytes 3 to 6 and the length into bytes 7 and 8, low byte first:
      // 32768 is 0x8000 and becomes 00 80. The APDU frames further down put the high byte first.
      const std::uint32_t algorithm = SGD_SM4_ECB;
      for (int i = 0; i < 4; ++i) cdb[3 + i] = static_cast<std::uint8_t>(algorithm >> (8 * i));
      cdb[7] = static_cast<std::uint8_t>(k_bulk_piece);
      cdb[8] = static_cast<std::uint8_t>(k_bulk_piece >> 8);
      std::copy_n(plain.data() + at, k_bulk_piece, buffer.data());
      const std::array<std::uint8_t, 12> in = {0xFF, 0x02};
      // The write has to succeed before the read is tried, as || stops at the first failure. The
      // read is judged by its byte count.
      if (!good(channel->execute(cdb, scsi_direction::out, buffer.data(), k_bulk_piece,
                                 k_timeout_ms)) ||
          channel->execute(in, scsi_direction::in, buffer.data(), k_bulk_piece, k_timeout_ms)
                  .transferred != k_bulk_piece) {
        return false;
      }
    }
    return good(channel->execute(mode_off, scsi_direction::out, nullptr, 0, k_timeout_ms));
  }

  // The same "EncryptUpdate" commands the library sends: whole blocks of at most the command
  // data the token takes (2016 bytes), each in its frame, each answer read back.
  bool raw_commands_once() {
    constexpr std::size_t k_piece = 2016;
    std::vector<std::uint8_t> frame;
    for (std::size_t call = 0; call < k_total; call += k_call) {
      for (std::size_t at = 0; at < k_call; at += k_piece) {
        const std::size_t n = std::min(k_piece, k_call - at);
        const std::size_t lc = 6 + n;
        frame.assign({0x12, 0, 0, 0x80, 0xA8, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(lc >> 8),
                      static_cast<std::uint8_t>(lc), k_reserved >> 8, k_reserved & 0xFF,
                      k_reserved >> 8, k_reserved & 0xFF, 0, k_first_key});
        frame.insert(frame.end(), plain.begin() + static_cast<std::ptrdiff_t>(call + at),
                     plain.begin() + static_cast<std::ptrdiff_t>(call + at + n));
        // Le 0: the token answers as many bytes as it enciphered.
        frame.push_back(0);
        frame.push_back(0);
        const std::size_t payload = frame.size() - 3;
        frame[1] = static_cast<std::uint8_t>(payload >> 8);
        frame[2] = static_cast<std::uint8_t>(payload);
        if (!good(channel->execute(zq5::bench::k_apdu_out, scsi_direction::out, frame.data(),
                                   static_cast<std::uint32_t>(frame.size()), k_timeout_ms)))
          return false;
        const auto got = channel->execute(zq5::bench::k_answer_in, scsi_direction::in,
                                          buffer.data(), 2051, k_timeout_ms);
        if (!good(got) || got.transferred != n + 5 || buffer[n + 3] != 0x90) return false;
      }
    }
    return true;
  }
};

token_paths bulk_token;
token_paths command_token;

// The library and the bare exchange alternately, each call timed on its own.
void library_vs_raw(benchmark::State& state, token_paths& t, bool bulk) {
  zq5::bench::side_by_side timer;
  for (auto _ : state) {
    if (!timer.round([&t] { return t.library_once(); },
                     [&t, bulk] { return bulk ? t.raw_bulk_once() : t.raw_commands_once(); })) {
      state.SkipWithError("a transfer failed");
      break;
    }
  }
  // 16 MiB a call, counted in MB.
  timer.report(state, "MB", 16.0 * 1.048576);
}

void openssl_sm4(benchmark::State& state) {
  std::vector<std::uint8_t> out(k_total + 16);
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Fetched outside the timed loop. A null result, for example from a provider without SM4, is
  // caught in the loop, where it can be reported as a skipped benchmark.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    // Init comes first because padding is set on an initialised context. Key setup is thus timed
    // in each iteration. With padding off and whole blocks as input, no final call is needed.
    if (cipher == nullptr || ctx == nullptr ||
        EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, bulk_token.plain.data(),
                          static_cast<int>(k_total)) != 1) {
      state.SkipWithError("OpenSSL SM4 failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(k_total));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both tokens announce themselves in one directory, which discovery reads.
  const bool started =
      bulk_token.process.start("Q5BULK", {"--max-transfer", "32768"}) &&
      command_token.process.start("Q5CMD", {"--max-transfer", "512"}, bulk_token.process.dir());
  if (!started) {
    std::fprintf(stderr, "zq5-vtoken did not become ready\n");
    command_token.close();
    bulk_token.close();
    return 1;
  }
  // Both variables must be set before the first SKF call below, which runs discovery.
  setenv("ZQ5_VTOKEN_DIR", bulk_token.process.dir().c_str(), 1);
  setenv("ZQ5_REAL_DEVICES", "0", 1);
  const char* failure = nullptr;
  ULONG size = 0;
  // A null list asks just for the size. The result is not checked, because a token that was not
  // found makes open() fail.
  SKF_EnumDev(TRUE, nullptr, &size);  // discovery, once, before the connections
  if ((failure = bulk_token.open("Q5BULK")) == nullptr) failure = command_token.open("Q5CMD");
  if (failure != nullptr) {
    std::fprintf(stderr, "%s\n", failure);
    command_token.close();
    bulk_token.close();
    return 1;
  }
  benchmark::RegisterBenchmark("encrypt_update_16MiB_bulk_vs_raw",
                               [](benchmark::State& s) { library_vs_raw(s, bulk_token, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // Real time, because the token works in another process whose CPU time would not be counted
  // here; the OpenSSL case computes in this process and does without it.
  benchmark::RegisterBenchmark("encrypt_update_16MiB_commands_vs_raw",
                               [](benchmark::State& s) { library_vs_raw(s, command_token, false); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("openssl_sm4_ecb_16MiB", openssl_sm4)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  command_token.close();
  bulk_token.close();
  return 0;
}

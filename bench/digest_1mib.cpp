// SPDX-License-Identifier: Apache-2.0
// SM3 of 1 MiB on the token: SKF_DigestInit and SKF_Digest through the library against the bare
// SCSI exchanges of the same command pieces ("DigestInit", one "DigestUpdate" per transfer block,
// "DigestFinal") on the same virtual token, alternately in one run.
#include <benchmark/benchmark.h>

#include <zelvar_q5/skf.h>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "platform/scsi_channel.h"
#include "side_by_side.h"
#include "token_process.h"

namespace {

constexpr char k_serial[] = "Q5BENCHD";
constexpr std::size_t k_message = std::size_t{1} << 20;
// The library reads every answer into 2048 bytes plus the 3-byte frame header.
constexpr std::uint32_t k_answer_read = 2051;
constexpr std::uint32_t k_timeout_ms = 5000;

zq5::bench::token_process token;

struct paths {
  DEVHANDLE handle = nullptr;
  std::unique_ptr<zq5::platform::scsi_channel> channel;
  std::size_t block = 0;
  std::vector<std::uint8_t> message = std::vector<std::uint8_t>(k_message, 0x5A);
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(k_answer_read);
  std::array<std::uint8_t, 64> hash{};

  const char* open() {
    std::vector<char> names(4096);
    auto size = static_cast<ULONG>(names.size());
    if (SKF_EnumDev(TRUE, names.data(), &size) != SAR_OK || std::string(names.data()) != k_serial) {
      return "SKF_EnumDev does not list the virtual token";
    }
    if (SKF_ConnectDev(const_cast<char*>(k_serial), &handle) != SAR_OK) {
      return "SKF_ConnectDev failed";
    }
    DEVINFO info{};
    if (SKF_GetDevInfo(handle, &info) != SAR_OK || info.MaxBufferSize == 0) {
      return "SKF_GetDevInfo failed";
    }
    // The library's pieces: the command data the token takes.
    block = info.MaxBufferSize;
    const char* failure = nullptr;
    channel = zq5::bench::open_raw_channel(token.socket(), &failure);
    return failure;
  }

  void close() {
    if (handle != nullptr) SKF_DisConnectDev(handle);
    handle = nullptr;
    channel.reset();
  }

  // One framed APDU out and its answer in, which must end in 9000.
  bool exchange(const std::vector<std::uint8_t>& apdu) {
    using zq5::platform::scsi_outcome;
    frame.assign({0x12, static_cast<std::uint8_t>(apdu.size() >> 8),
                  static_cast<std::uint8_t>(apdu.size())});
    frame.insert(frame.end(), apdu.begin(), apdu.end());
    const auto sent =
        channel->execute(zq5::bench::k_apdu_out, zq5::platform::scsi_direction::out, frame.data(),
                         static_cast<std::uint32_t>(frame.size()), k_timeout_ms);
    const auto got = channel->execute(zq5::bench::k_answer_in, zq5::platform::scsi_direction::in,
                                      answer.data(), k_answer_read, k_timeout_ms);
    const std::uint32_t n = got.transferred;
    return sent.kind == scsi_outcome::completed && sent.scsi_status == 0 &&
           got.kind == scsi_outcome::completed && got.scsi_status == 0 && n >= 5 &&
           n <= k_answer_read && answer[0] == 0x12 &&
           (static_cast<std::uint32_t>(answer[1]) << 8 | answer[2]) == n - 3 &&
           answer[n - 2] == 0x90 && answer[n - 1] == 0x00;
  }

  // The library's commands by hand: "DigestInit" (SM3), the pieces, "DigestFinal".
  bool raw_once() {
    if (!exchange({0x80, 0xB4, 0x00, 0x01})) return false;
    std::vector<std::uint8_t> apdu;
    for (std::size_t at = 0; at < message.size(); at += block) {
      const std::size_t n = std::min(block, message.size() - at);
      apdu.assign({0x80, 0xB8, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n)});
      apdu.insert(apdu.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                  message.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (!exchange(apdu)) return false;
    }
    return exchange({0x80, 0xBA, 0x00, 0x00, 0x00, 0x00, 0x00});
  }

  bool library_once() {
    HANDLE digest = nullptr;
    if (SKF_DigestInit(handle, SGD_SM3, nullptr, nullptr, 0, &digest) != SAR_OK) return false;
    ULONG length = hash.size();
    const bool ok = SKF_Digest(digest, message.data(), static_cast<ULONG>(message.size()),
                               hash.data(), &length) == SAR_OK &&
                    length == 32;
    return SKF_CloseHandle(digest) == SAR_OK && ok;
  }
};

paths bench_paths;

// The library and the bare exchange alternately, each call timed on its own.
void library_vs_raw(benchmark::State& state) {
  zq5::bench::side_by_side timer;
  for (auto _ : state) {
    if (!timer.round([] { return bench_paths.library_once(); },
                     [] { return bench_paths.raw_once(); })) {
      state.SkipWithError("an exchange failed");
      break;
    }
  }
  // lib_vs_raw at least 0.95: the library costs at most about 5% over the bare exchanges.
  timer.report(state, "MiB", 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  return zq5::bench::run_against_token(argc, argv, token, k_serial, {}, bench_paths, [] {
    benchmark::RegisterBenchmark("sm3_1mib_library_vs_raw", library_vs_raw)->UseRealTime();
  });
}

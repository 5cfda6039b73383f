// SPDX-License-Identifier: Apache-2.0
// SM2 signing on the token: SKF_ECCSignData through the library against the bare SCSI exchange of
// the same "ECCSignData" command on the same virtual token, alternately in one run; beside them,
// for scale, OpenSSL's own SM2 signing of the same digest on this machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

constexpr char k_serial[] = "Q5BENCHS";
// The library reads every answer into 2048 bytes plus the 3-byte frame header.
constexpr std::uint32_t k_answer_read = 2051;
constexpr std::uint32_t k_timeout_ms = 5000;

using zq5::bench::k_answer_in;
using zq5::bench::k_apdu_out;

zq5::bench::token_process token;

struct paths {
  DEVHANDLE handle = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  std::unique_ptr<zq5::platform::scsi_channel> channel;
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(k_answer_read);
  std::vector<std::uint8_t> sign_apdu;
  std::array<std::uint8_t, 32> digest{};
  EVP_PKEY* openssl_key = nullptr;

  const char* open() {
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7);
    if (SKF_ConnectDev(const_cast<char*>(k_serial), &handle) != SAR_OK)
      return "SKF_ConnectDev failed";
    char name[] = "BENCH";
    char admin[] = "admin-pin";
    char user[] = "user-pin";
    char container_name[] = "K";
    ULONG retries = 0;
    ECCPUBLICKEYBLOB key{};
    if (SKF_CreateApplication(handle, name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app) !=
            SAR_OK ||
        SKF_VerifyPIN(app, USER_TYPE, user, &retries) != SAR_OK ||
        SKF_CreateContainer(app, container_name, &container) != SAR_OK ||
        SKF_GenECCKeyPair(container, SGD_SM2_1, &key) != SAR_OK) {
      return "cannot make the signing key";
    }
    const char* failure = nullptr;
    channel = zq5::bench::open_raw_channel(token.socket(), &failure);
    if (!channel) return failure;
    // The identifiers the token gave, as "OpenApplication" and "OpenContainer" answer them.
    std::vector<std::uint8_t> open_app = {0x80, 0x26, 0,   0,   0,   0, 5,
                                          'B',  'E',  'N', 'C', 'H', 0, 10};
    if (!exchange(open_app)) return "OpenApplication failed";
    const std::uint8_t app_hi = answer[3 + 8];
    const std::uint8_t app_lo = answer[3 + 9];
    if (!exchange({0x80, 0x42, 0, 0, 0, 0, 3, app_hi, app_lo, 'K', 0, 2})) {
      return "OpenContainer failed";
    }
    sign_apdu = {0x80,   0x74,      0x02,      0x00, 0x00, 0x00, 40, app_hi,
                 app_lo, answer[3], answer[4], 0,    0,    0,    32};
    sign_apdu.insert(sign_apdu.end(), digest.begin(), digest.end());  // case 3: no Le
    openssl_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    return openssl_key != nullptr ? nullptr : "OpenSSL has no SM2 key";
  }

  void close() {
    if (container != nullptr) SKF_CloseContainer(container);
    if (app != nullptr) SKF_CloseApplication(app);
    if (handle != nullptr) SKF_DisConnectDev(handle);
    handle = nullptr;
    channel.reset();
    EVP_PKEY_free(openssl_key);
    openssl_key = nullptr;
  }

  // One framed APDU out and its answer in, which must end in 9000.
  bool exchange(const std::vector<std::uint8_t>& apdu) {
    using zq5::platform::scsi_outcome;
    frame.assign({0x12, static_cast<std::uint8_t>(apdu.size() >> 8),
                  static_cast<std::uint8_t>(apdu.size())});
    frame.insert(frame.end(), apdu.begin(), apdu.end());
    const auto sent = channel->execute(k_apdu_out, zq5::platform::scsi_direction::out, frame.data(),
                                       static_cast<std::uint32_t>(frame.size()), k_timeout_ms);
    const auto got = channel->execute(k_answer_in, zq5::platform::scsi_direction::in, answer.data(),
                                      k_answer_read, k_timeout_ms);
    const std::uint32_t n = got.transferred;
    return sent.kind == scsi_outcome::completed && sent.scsi_status == 0 &&
           got.kind == scsi_outcome::completed && got.scsi_status == 0 && n >= 5 &&
           n <= k_answer_read && answer[0] == 0x12 &&
           (static_cast<std::uint32_t>(answer[1]) << 8 | answer[2]) == n - 3 &&
           answer[n - 2] == 0x90 && answer[n - 1] == 0x00;
  }

  bool raw_once() { return exchange(sign_apdu) && answer[2] == 68 + 2; }

  bool library_once() {
    ECCSIGNATUREBLOB signature{};
    return SKF_ECCSignData(container, digest.data(), 32, &signature) == SAR_OK;
  }

  bool openssl_once() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(openssl_key, nullptr);
    std::array<std::uint8_t, 80> der{};
    std::size_t length = der.size();
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_sign(ctx, der.data(), &length, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
  }
};

paths bench_paths;

// The library and the bare exchange alternately; OpenSSL's signing in the same rounds, for scale.
void library_vs_raw(benchmark::State& state) {
  zq5::bench::side_by_side timer("openssl");
  for (auto _ : state) {
    const bool ok = timer.round([] { return bench_paths.library_once(); },
                                [] { return bench_paths.raw_once(); });
    if (!timer.beside([] { return bench_paths.openssl_once(); }) || !ok) {
      state.SkipWithError("a signature failed");
      break;
    }
  }
  // lib_vs_raw at least 0.97: the library costs at most about 3% over the bare exchange.
  timer.report(state, "sign", 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  return zq5::bench::run_against_token(argc, argv, token, k_serial, {}, bench_paths, [] {
    benchmark::RegisterBenchmark("sm2_sign_library_vs_raw", library_vs_raw)->UseRealTime();
  });
}

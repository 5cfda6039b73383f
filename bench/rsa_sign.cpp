// SPDX-License-Identifier: Apache-2.0
// RSA-2048 signing on the token: SKF_RSASignData through the library against the bare SCSI
// exchange of the same "RSASignData" command on the same virtual token, alternately in one run;
// beside them, for scale, OpenSSL's own RSA-2048 PKCS#1 v1.5 signing of the same DigestInfo on
// this machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <zelvar_q5/skf.h>
#include <array>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "side_by_side.h"
#include "token_process.h"

namespace {

constexpr char k_serial[] = "Q5BENCHR";
constexpr std::size_t k_signature = 256;
// The library reads every answer into 2048 bytes plus the 3-byte frame header.
constexpr std::uint32_t k_answer_read = 2051;
constexpr std::uint32_t k_timeout_ms = 5000;
// A SHA-256 DigestInfo: what a caller of SKF_RSASignData passes.
constexpr std::array<std::uint8_t, 19> k_sha256_prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                          0x01, 0x05, 0x00, 0x04, 0x20};

zq5::bench::token_process token;

struct paths {
  DEVHANDLE handle = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  std::unique_ptr<zq5::platform::scsi_channel> channel;
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(k_answer_read);
  std::vector<std::uint8_t> sign_frame;
  std::vector<std::uint8_t> digest_info;
  std::array<std::uint8_t, k_signature> signature{};
  EVP_PKEY* openssl_key = nullptr;

  const char* open() {
    digest_info.assign(k_sha256_prefix.begin(), k_sha256_prefix.end());
    for (std::uint8_t i = 0; i < 32; ++i) digest_info.push_back(static_cast<std::uint8_t>(i * 7));
    if (SKF_ConnectDev(const_cast<char*>(k_serial), &handle) != SAR_OK)
      return "SKF_ConnectDev failed";
    char name[] = "BENCH";
    char admin[] = "admin-pin";
    char user[] = "user-pin";
    char container_name[] = "K";
    ULONG retries = 0;
    RSAPUBLICKEYBLOB key{};
    if (SKF_CreateApplication(handle, name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app) !=
            SAR_OK ||
        SKF_VerifyPIN(app, USER_TYPE, user, &retries) != SAR_OK ||
        SKF_CreateContainer(app, container_name, &container) != SAR_OK ||
        SKF_GenRSAKeyPair(container, 2048, &key) != SAR_OK) {
      return "cannot make the signing key";
    }
    const char* failure = nullptr;
    channel = zq5::bench::open_raw_channel(token.socket(), &failure);
    if (!channel) return failure;
    // The identifiers the token gave, as "OpenApplication" and "OpenContainer" answer them.
    if (!exchange({0x80, 0x26, 0, 0, 0, 0, 5, 'B', 'E', 'N', 'C', 'H', 0, 10}) || answer[2] != 12) {
      return "OpenApplication failed";
    }
    const std::uint8_t app_hi = answer[3 + 8];
    const std::uint8_t app_lo = answer[3 + 9];
    if (!exchange({0x80, 0x42, 0, 0, 0, 0, 3, app_hi, app_lo, 'K', 0, 2}) || answer[2] != 4) {
      return "OpenContainer failed";
    }
    const auto length = static_cast<std::uint8_t>(4 + digest_info.size());
    std::vector<std::uint8_t> apdu = {0x80,   0x58,   0x02,   0x80,      0x00,     0x00,
                                      length, app_hi, app_lo, answer[3], answer[4]};
    apdu.insert(apdu.end(), digest_info.begin(), digest_info.end());
    sign_frame = framed(apdu);
    openssl_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
    return openssl_key != nullptr ? nullptr : "OpenSSL made no RSA key";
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

  static std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& apdu) {
    std::vector<std::uint8_t> out = {0x12, static_cast<std::uint8_t>(apdu.size() >> 8),
                                     static_cast<std::uint8_t>(apdu.size())};
    out.insert(out.end(), apdu.begin(), apdu.end());
    return out;
  }

  bool exchange(const std::vector<std::uint8_t>& apdu) {
    frame = framed(apdu);
    return exchange_frame(frame);
  }

  // One framed APDU out and its answer in, which must end in 9000.
  bool exchange_frame(std::vector<std::uint8_t>& out) {
    using zq5::platform::scsi_direction;
    using zq5::platform::scsi_outcome;
    const auto sent = channel->execute(zq5::bench::k_apdu_out, scsi_direction::out, out.data(),
                                       static_cast<std::uint32_t>(out.size()), k_timeout_ms);
    const auto got = channel->execute(zq5::bench::k_answer_in, scsi_direction::in, answer.data(),
                                      k_answer_read, k_timeout_ms);
    const std::uint32_t n = got.transferred;
    return sent.kind == scsi_outcome::completed && sent.scsi_status == 0 &&
           got.kind == scsi_outcome::completed && got.scsi_status == 0 && n >= 5 &&
           n <= k_answer_read && answer[0] == 0x12 &&
           (static_cast<std::uint32_t>(answer[1]) << 8 | answer[2]) == n - 3 &&
           answer[n - 2] == 0x90 && answer[n - 1] == 0x00;
  }

  bool raw_once() {
    return exchange_frame(sign_frame) &&
           (static_cast<std::size_t>(answer[1]) << 8 | answer[2]) == k_signature + 2;
  }

  bool library_once() {
    ULONG length = k_signature;
    return SKF_RSASignData(container, digest_info.data(), static_cast<ULONG>(digest_info.size()),
                           signature.data(), &length) == SAR_OK &&
           length == k_signature;
  }

  bool openssl_once() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(openssl_key, nullptr);
    std::array<std::uint8_t, k_signature> out{};
    std::size_t length = out.size();
    const bool ok =
        ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, out.data(), &length, digest_info.data(), digest_info.size()) == 1;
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
  // Key generation from the pool: the benchmark is about signing.
  return zq5::bench::run_against_token(
      argc, argv, token, k_serial, {"--rsa-key-pool"}, bench_paths, [] {
        benchmark::RegisterBenchmark("rsa2048_sign_library_vs_raw", library_vs_raw)->UseRealTime();
      });
}

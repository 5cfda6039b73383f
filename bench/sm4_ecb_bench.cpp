// SPDX-License-Identifier: Apache-2.0
// SM4-ECB throughput of the library's software SM4 against OpenSSL's EVP SM4-ECB, on the same
// buffers in the same run; prints the ratio per buffer size at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/sm4.h"

namespace {

constexpr std::array<std::uint8_t, 16> bench_key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

std::vector<std::uint8_t> bench_buffer(std::size_t n) {
  std::vector<std::uint8_t> buffer(n);
  std::mt19937 rng(42);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
  return buffer;
}

// The library's entry point as the PIN functions call it: the key schedule is built per call.
void zq5_sm4_ecb(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto buffer = bench_buffer(n);
  for (auto _ : state) {
    zq5::crypto::sm4_encrypt_ecb(bench_key, buffer, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// OpenSSL with its key schedule built once, the bulk-encryption case most favourable to it.
void openssl_sm4_ecb(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto buffer = bench_buffer(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, bench_key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    state.SkipWithError("OpenSSL SM4-ECB unavailable");
  }
  for (auto _ : state) {
    int out = 0;
    EVP_EncryptUpdate(ctx, buffer.data(), &out, buffer.data(), static_cast<int>(n));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// OpenSSL with the key set per call, like the library's entry point.
void openssl_sm4_ecb_keyed(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto buffer = bench_buffer(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int out = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, bench_key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, buffer.data(), &out, buffer.data(), static_cast<int>(n));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

constexpr std::int64_t sizes[] = {16, 64, 1024, 16384, 1 << 20};

// Keeps each run's time per iteration and prints the ratios after the console output.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedCPUTime();
    }
  }

  void print_ratios() {
    std::printf(
        "\nSM4-ECB speed ratio (OpenSSL CPU time / zq5 CPU time; above 1 means zq5 is faster)\n");
    std::printf("%10s %18s %22s\n", "bytes", "vs OpenSSL bulk", "vs OpenSSL keyed/call");
    for (std::int64_t size : sizes) {
      const std::string key = std::to_string(size);
      const double ours = times_["zq5_sm4_ecb"][key];
      if (ours <= 0) continue;
      std::printf("%10s %18.2f %22.2f\n", key.c_str(), times_["openssl_sm4_ecb"][key] / ours,
                  times_["openssl_sm4_ecb_keyed"][key] / ours);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Sizes interleaved so that both implementations see the same machine load.
  for (std::int64_t size : sizes) {
    benchmark::RegisterBenchmark("zq5_sm4_ecb", zq5_sm4_ecb)->Arg(size);
    benchmark::RegisterBenchmark("openssl_sm4_ecb", openssl_sm4_ecb)->Arg(size);
    benchmark::RegisterBenchmark("openssl_sm4_ecb_keyed", openssl_sm4_ecb_keyed)->Arg(size);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

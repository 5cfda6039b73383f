// SPDX-License-Identifier: Apache-2.0
// SKF_GetDevInfo through the library against the bare SCSI exchange of the same framed APDU on
// the same virtual token, in one run: what the library adds on top of the channel.
#include <benchmark/benchmark.h>

#include <zelvar_q5/skf.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi_channel.h"
#include "token_process.h"

namespace {

constexpr char k_serial[] = "Q5BENCH";

// The GetDevInfo APDU (extended case 2, Le 0) in its channel frame, and the blocks it travels in.
constexpr std::array<std::uint8_t, 10> k_framed_get_dev_info = {0x12, 0x00, 0x07, 0x80, 0x04,
                                                                0x00, 0x00, 0x00, 0x00, 0x00};
// The library reads every answer into 2048 bytes plus the 3-byte frame header.
constexpr std::uint32_t k_answer_read = 2051;
constexpr std::uint32_t k_timeout_ms = 5000;

zq5::bench::token_process token;

// Both paths, set up once: the library's device handle and a channel of our own to the same token.
struct paths {
  DEVHANDLE handle = nullptr;
  std::unique_ptr<zq5::platform::scsi_channel> channel;
  std::array<std::uint8_t, 10> frame = k_framed_get_dev_info;
  std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(k_answer_read);
  DEVINFO info{};

  const char* open() {
    std::vector<char> names(4096);
    auto size = static_cast<ULONG>(names.size());
    if (SKF_EnumDev(TRUE, names.data(), &size) != SAR_OK || std::string(names.data()) != k_serial) {
      return "SKF_EnumDev does not list the virtual token";
    }
    if (SKF_ConnectDev(const_cast<char*>(k_serial), &handle) != SAR_OK) {
      return "SKF_ConnectDev failed";
    }
    const char* failure = nullptr;
    channel = zq5::bench::open_raw_channel(token.socket(), &failure);
    return failure;
  }

  void close() {
    if (handle != nullptr) SKF_DisConnectDev(handle);
    handle = nullptr;
    channel.reset();
  }

  // One framed GetDevInfo out and its answer in; the answer must be a frame ending in 9000, or
  // the figure would measure a failure path.
  bool raw_once() {
    using zq5::platform::scsi_outcome;
    const auto sent = channel->execute(zq5::bench::k_apdu_out, zq5::platform::scsi_direction::out,
                                       frame.data(), frame.size(), k_timeout_ms);
    const auto got = channel->execute(zq5::bench::k_answer_in, zq5::platform::scsi_direction::in,
                                      answer.data(), k_answer_read, k_timeout_ms);
    const std::uint32_t n = got.transferred;
    return sent.kind == scsi_outcome::completed && sent.scsi_status == 0 &&
           got.kind == scsi_outcome::completed && got.scsi_status == 0 && n >= 5 &&
           n <= k_answer_read && answer[0] == 0x12 &&
           (static_cast<std::uint32_t>(answer[1]) << 8 | answer[2]) == n - 3 &&
           answer[n - 2] == 0x90 && answer[n - 1] == 0x00;
  }

  bool library_once() { return SKF_GetDevInfo(handle, &info) == SAR_OK; }
};

paths bench_paths;

void raw_channel_exchange(benchmark::State& state) {
  for (auto _ : state) {
    if (!bench_paths.raw_once()) {
      state.SkipWithError("the token did not answer GetDevInfo with 9000");
      break;
    }
    benchmark::DoNotOptimize(bench_paths.answer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void library_get_dev_info(benchmark::State& state) {
  for (auto _ : state) {
    if (!bench_paths.library_once()) {
      state.SkipWithError("SKF_GetDevInfo failed");
      break;
    }
    benchmark::DoNotOptimize(&bench_paths.info);
  }
  state.SetItemsProcessed(state.iterations());
}

// The two paths alternately, each timed on its own: the machine's load drifts between separate
// runs, so the ratio is taken from exchanges that share the same moments.
void library_vs_raw(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration raw{};
  clock::duration library{};
  bool raw_first = true;
  for (auto _ : state) {
    // Which goes first alternates, so that neither always follows the other's exchange.
    bool raw_ok = false;
    bool library_ok = false;
    if (raw_first) {
      const auto t0 = clock::now();
      raw_ok = bench_paths.raw_once();
      const auto t1 = clock::now();
      library_ok = bench_paths.library_once();
      raw += t1 - t0;
      library += clock::now() - t1;
    } else {
      const auto t0 = clock::now();
      library_ok = bench_paths.library_once();
      const auto t1 = clock::now();
      raw_ok = bench_paths.raw_once();
      library += t1 - t0;
      raw += clock::now() - t1;
    }
    raw_first = !raw_first;
    if (!raw_ok || !library_ok) {
      state.SkipWithError("an exchange failed");
      break;
    }
  }
  const auto per_second = [&state](clock::duration spent) {
    const double seconds = std::chrono::duration<double>(spent).count();
    return seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0.0;
  };
  state.counters["raw_per_s"] = per_second(raw);
  state.counters["lib_per_s"] = per_second(library);
  // Above 0.9: the library costs less than 10% over the bare channel.
  state.counters["lib_vs_raw"] = library.count() > 0
                                     ? std::chrono::duration<double>(raw).count() /
                                           std::chrono::duration<double>(library).count()
                                     : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!token.start(k_serial)) {
    std::fprintf(stderr, "zq5-vtoken did not become ready\n");
    token.stop();
    return 1;
  }
  // Read by the library at discovery time: only this token, no real devices.
  setenv("ZQ5_VTOKEN_DIR", token.dir().c_str(), 1);
  setenv("ZQ5_REAL_DEVICES", "0", 1);
  if (const char* failure = bench_paths.open()) {
    std::fprintf(stderr, "%s\n", failure);
    bench_paths.close();
    token.stop();
    return 1;
  }
  benchmark::RegisterBenchmark("raw_channel_exchange", raw_channel_exchange)->UseRealTime();
  benchmark::RegisterBenchmark("library_get_dev_info", library_get_dev_info)->UseRealTime();
  benchmark::RegisterBenchmark("library_vs_raw", library_vs_raw)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_paths.close();
  token.stop();
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// SKF_GetDevInfo through the library against the bare SCSI exchange of the same framed APDU on
// the same virtual token, in one run: what the library adds on top of the channel.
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
  // lib_vs_raw above 0.9: the library costs less than 10% over the bare channel.
  timer.report(state, "", 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  return zq5::bench::run_against_token(argc, argv, token, k_serial, {}, bench_paths, [] {
    benchmark::RegisterBenchmark("raw_channel_exchange", raw_channel_exchange)->UseRealTime();
    benchmark::RegisterBenchmark("library_get_dev_info", library_get_dev_info)->UseRealTime();
    benchmark::RegisterBenchmark("library_vs_raw", library_vs_raw)->UseRealTime();
  });
}

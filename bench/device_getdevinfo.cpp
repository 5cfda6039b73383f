// SPDX-License-Identifier: Apache-2.0
// SKF_GetDevInfo through the library against the bare SCSI exchange of the same framed APDU on
// the same virtual token, in one run: what the library adds on top of the channel.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zelvar_q5/skf.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/cdrom_discovery.h"
#include "platform/scsi_channel.h"

namespace {

constexpr char k_serial[] = "Q5BENCH";

// The GetDevInfo APDU (extended case 2, Le 0) in its channel frame, and the blocks it travels in.
constexpr std::array<std::uint8_t, 10> k_framed_get_dev_info = {0x12, 0x00, 0x07, 0x80, 0x04,
                                                                0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<std::uint8_t, 12> k_apdu_out = {0xFE, 0x01, 'Z', 'U', 'D', 'E',
                                                     'Z',  'E',  'Z', 'E', 'Z', 0x00};
constexpr std::array<std::uint8_t, 12> k_answer_in = {0xFE, 0x02, 'Z', 'U', 'D', 'E',
                                                      'Z',  'E',  'Z', 'E', 'Z', 0x00};
// The library reads every answer into 2048 bytes plus the 3-byte frame header.
constexpr std::uint32_t k_answer_read = 2051;
constexpr std::uint32_t k_timeout_ms = 5000;

// One zq5-vtoken process, in memory, in a directory of its own.
struct token_process {
  pid_t pid = -1;
  std::string dir;
  std::string socket;

  bool start() {
    char pattern[] = "/tmp/zq5-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(ZQ5_VTOKEN_BINARY, ZQ5_VTOKEN_BINARY, "--memory", "--dir", dir.c_str(), "--serial",
            k_serial, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return false;
    }
    // "ready <socket>" once it listens.
    FILE* stream = fdopen(out[0], "r");
    char line[512] = {};
    const bool ready = stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr &&
                       std::string_view(line).starts_with("ready ");
    if (stream != nullptr) std::fclose(stream);
    if (!ready) return false;
    socket = std::string(line + 6);
    while (!socket.empty() && (socket.back() == '\n' || socket.back() == '\r')) socket.pop_back();
    return true;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
    }
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

token_process token;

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
    std::string path;
    for (const auto& item : zq5::platform::list_cdrom_interfaces()) {
      if (item.locator == "vtoken:" + token.socket) {
        path = zq5::platform::make_device_path(item.interface_text, item.locator);
      }
    }
    if (path.empty()) return "the virtual token is not among the CD-ROM interfaces";
    int error = 0;
    channel = zq5::platform::open_scsi_channel(path, &error);
    return channel ? nullptr : "cannot open the token's channel";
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
    const auto sent = channel->execute(k_apdu_out, zq5::platform::scsi_direction::out, frame.data(),
                                       frame.size(), k_timeout_ms);
    const auto got = channel->execute(k_answer_in, zq5::platform::scsi_direction::in, answer.data(),
                                      k_answer_read, k_timeout_ms);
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
  if (!token.start()) {
    std::fprintf(stderr, "zq5-vtoken did not become ready\n");
    token.stop();
    return 1;
  }
  // Read by the library at discovery time: only this token, no real devices.
  setenv("ZQ5_VTOKEN_DIR", token.dir.c_str(), 1);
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

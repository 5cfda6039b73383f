// SPDX-License-Identifier: Apache-2.0
// SM3 of 1 MiB on the token: SKF_DigestInit and SKF_Digest through the library against the bare
// SCSI exchanges of the same command pieces ("DigestInit", one "DigestUpdate" per transfer block,
// "DigestFinal") on the same virtual token, alternately in one run.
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

constexpr char k_serial[] = "Q5BENCHD";
constexpr std::size_t k_message = std::size_t{1} << 20;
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

// The two paths alternately, each timed on its own, so that the ratio comes from exchanges that
// share the same moments of the machine's load.
void library_vs_raw(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration raw{};
  clock::duration library{};
  bool raw_first = true;
  for (auto _ : state) {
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
  const auto mib_per_second = [&state](clock::duration spent) {
    const double seconds = std::chrono::duration<double>(spent).count();
    return seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0.0;
  };
  state.counters["raw_MiB_per_s"] = mib_per_second(raw);
  state.counters["lib_MiB_per_s"] = mib_per_second(library);
  // At least 0.95: the library costs at most about 5% over the bare exchanges.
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
  setenv("ZQ5_VTOKEN_DIR", token.dir.c_str(), 1);
  setenv("ZQ5_REAL_DEVICES", "0", 1);
  if (const char* failure = bench_paths.open()) {
    std::fprintf(stderr, "%s\n", failure);
    bench_paths.close();
    token.stop();
    return 1;
  }
  benchmark::RegisterBenchmark("sm3_1mib_library_vs_raw", library_vs_raw)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_paths.close();
  token.stop();
  return 0;
}

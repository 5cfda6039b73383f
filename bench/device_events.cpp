// SPDX-License-Identifier: Apache-2.0
// How soon SKF_WaitForDevEvent reports a token that was plugged in: zq5-vtoken processes are
// started one after another (each stopped again once its arrival was reported), and for every
// plug the time from its socket appearing (stamped by a plain inotify watcher on the token
// directory) to the wait returning its name is taken. The wait pauses k_settle_ms after each
// notification by design, so what lies beyond that pause (discovery, connecting, reading the
// device record) is the figure to keep small. Beside it, in the same run, the reference: how
// long a plain inotify watcher takes to see a socket appear (bound by this program).
//
// --plugs=N: how many plugs (default 100). Reported as counters, in milliseconds: median and
// 95th percentile of the whole time, of what lies beyond the settling pause, and of the plain
// watcher.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <zelvar_q5/skf.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The library's pause after a notification (skf/device_events.h).
constexpr double k_settle_ms = 200;
constexpr char k_serial[] = "Q5EVBENCH";

long plugs = 100;

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Stamps every socket that appears in the directory, in order.
class socket_stamps {
 public:
  explicit socket_stamps(const std::string& dir) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
    thread_ = std::thread([this] { run(); });
  }
  ~socket_stamps() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  socket_stamps(const socket_stamps&) = delete;
  socket_stamps& operator=(const socket_stamps&) = delete;

  // The stamp of the n-th socket (from 0), or 0 when it has not been seen.
  std::int64_t stamp(std::size_t n) {
    const std::lock_guard hold(guard_);
    return n < stamps_.size() ? stamps_[n] : 0;
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[4096];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const std::int64_t seen = now_ns();
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        const std::string_view name(buffer + at + sizeof(inotify_event),
                                    strnlen(buffer + at + sizeof(inotify_event), event.len));
        if (name.ends_with(".sock")) {
          const std::lock_guard hold(guard_);
          stamps_.push_back(seen);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::mutex guard_;
  std::vector<std::int64_t> stamps_;
  std::thread thread_;
};

pid_t start_token(const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execl(ZQ5_VTOKEN_BINARY, ZQ5_VTOKEN_BINARY, "--dir", dir.c_str(), "--serial", k_serial,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void stop_token(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// One SKF_WaitForDevEvent; its event kind, or 0 on failure.
ULONG wait_event() {
  char names[256];
  ULONG length = sizeof names;
  ULONG kind = 0;
  return SKF_WaitForDevEvent(names, &length, &kind) == SAR_OK ? kind : 0;
}

// The first wait takes in the tokens present: it is cancelled as soon as it blocks.
void take_in_present_tokens() {
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    while (!returned) {
      SKF_CancelWaitForDevEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  wait_event();
  returned = true;
  canceller.join();
}

void plug_to_event(benchmark::State& state) {
  std::vector<double> total_ms;
  std::vector<double> beyond_ms;
  for (auto _ : state) {
    char pattern[] = "/tmp/zq5-bench-events-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      state.SkipWithError("cannot make a token directory");
      return;
    }
    const std::string dir = pattern;
    setenv("ZQ5_VTOKEN_DIR", dir.c_str(), 1);
    setenv("ZQ5_REAL_DEVICES", "0", 1);
    socket_stamps stamps(dir);
    take_in_present_tokens();
    for (long i = 0; i < plugs; ++i) {
      const pid_t token = start_token(dir);
      const ULONG arrived = wait_event();
      const std::int64_t returned = now_ns();
      const std::int64_t appeared = stamps.stamp(static_cast<std::size_t>(i));
      stop_token(token);
      if (arrived != 1 || appeared == 0 || wait_event() != 2) {
        state.SkipWithError("the token's arrival or removal was not reported");
        break;
      }
      const double ms = static_cast<double>(returned - appeared) / 1e6;
      total_ms.push_back(ms);
      beyond_ms.push_back(ms - k_settle_ms);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  state.counters["plugs"] = static_cast<double>(total_ms.size());
  state.counters["median_ms"] = percentile(total_ms, 0.5);
  state.counters["p95_ms"] = percentile(total_ms, 0.95);
  state.counters["beyond_settle_median_ms"] = percentile(beyond_ms, 0.5);
  state.counters["beyond_settle_p95_ms"] = percentile(beyond_ms, 0.95);
}

// The reference: a socket bound here, seen by a plain inotify watcher.
void plain_inotify_watcher(benchmark::State& state) {
  std::vector<double> seen_ms;
  char pattern[] = "/tmp/zq5-bench-inotify-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("cannot make a directory");
    return;
  }
  const std::string dir = pattern;
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, dir.c_str(), IN_CREATE);
  const std::string path = dir + "/plain.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  alignas(inotify_event) char buffer[4096];
  for (auto _ : state) {
    for (long i = 0; i < plugs; ++i) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      const std::int64_t bound = now_ns();
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          read(watch, buffer, sizeof buffer) <= 0) {
        state.SkipWithError("the plain watcher saw nothing");
        close(fd);
        break;
      }
      seen_ms.push_back(static_cast<double>(now_ns() - bound) / 1e6);
      close(fd);
      unlink(path.c_str());
    }
  }
  close(watch);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  state.counters["median_ms"] = percentile(seen_ms, 0.5);
  state.counters["p95_ms"] = percentile(seen_ms, 0.95);
}

}  // namespace

int main(int argc, char** argv) {
  // --plugs=N is ours; the rest goes to the benchmark library.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--plugs=")) {
      plugs = std::max(1L, std::strtol(argv[i] + 8, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RegisterBenchmark("plain_inotify_watcher", plain_inotify_watcher)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plug_to_SKF_WaitForDevEvent", plug_to_event)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

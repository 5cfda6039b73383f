// SPDX-License-Identifier: Apache-2.0
// SKF_GetDevInfo from four processes, each on a virtual token of its own, against one process on
// one token, in the same run: every export takes the one machine-wide call lock, so four can at
// best share one process's rate, and four_vs_one says how much of it they keep while they hand
// the lock to each other. Measured without and with a CPU-bound neighbour (one busy process, one
// core's worth of load) that takes the CPU away from whoever holds or waits for the lock.
//
// The library is dlopen()ed by the worker processes, so an older build can be measured the same
// way: --library=PATH and --vtoken=PATH (or ZQ5_BENCH_LIBRARY, ZQ5_BENCH_VTOKEN) name the library
// and the zq5-vtoken to use, by default those of this build. --window_ms=N is how long every
// process calls in one round (default 100), --rounds=N how many rounds of each kind (default 20),
// --neighbours=N how many busy processes the neighbour case runs (default 1).
// Every run has a lock directory and a token directory of its own (ZQ5_LOCK_DIR, ZQ5_VTOKEN_DIR);
// a library that predates ZQ5_LOCK_DIR keeps its lock where it always did.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <zelvar_q5/skf.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int k_tokens = 4;
constexpr std::array<const char*, k_tokens> k_serials = {"Q5PROC0", "Q5PROC1", "Q5PROC2",
                                                         "Q5PROC3"};

struct run_settings {
  std::string library = ZQ5_LIBRARY_FILE;
  std::string vtoken = ZQ5_VTOKEN_BINARY;
  long window_ms = 100;
  long rounds = 20;
  long neighbours = 1;
};

run_settings settings;

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A child of ours must not outlive us, whatever way we end.
bool die_with_parent(pid_t parent) {
  return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void reap(pid_t& pid, int signal_number) {
  if (pid <= 0) return;
  kill(pid, signal_number);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// A fresh directory only we may use.
std::string private_directory(const char* what) {
  std::string pattern =
      std::filesystem::temp_directory_path().string() + "/zq5-bench-" + what + "-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// zq5-vtoken processes, in memory, all in one directory.
struct token_set {
  std::string dir;
  std::array<pid_t, k_tokens> pids{-1, -1, -1, -1};

  bool start() {
    dir = private_directory("vtoken");
    if (dir.empty()) return false;
    for (int i = 0; i < k_tokens; ++i) {
      if (!start_one(i)) return false;
    }
    return true;
  }

  bool start_one(int index) {
    int out[2];
    if (pipe(out) != 0) return false;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      if (!die_with_parent(parent)) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(settings.vtoken.c_str(), settings.vtoken.c_str(), "--memory", "--dir", dir.c_str(),
            "--serial", k_serials[static_cast<std::size_t>(index)], static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return false;
    }
    pids[static_cast<std::size_t>(index)] = pid;
    // "ready <socket>" once it listens.
    FILE* stream = fdopen(out[0], "r");
    char line[512] = {};
    const bool ready = stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr &&
                       std::string_view(line).starts_with("ready ");
    if (stream != nullptr) {
      static_cast<void>(std::fclose(stream));
    } else {
      close(out[0]);
    }
    return ready;
  }

  void stop() {
    for (pid_t& pid : pids) reap(pid, SIGTERM);
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

// What a worker tells the parent: once when it is connected, then once per round it called in.
struct worker_report {
  std::int32_t ok = 0;
  std::uint64_t calls = 0;
  char problem[96] = {};
};

// What the parent tells a worker for a round: call from start_ns until end_ns (CLOCK_MONOTONIC,
// which every process shares); start_ns 0 ends the worker.
struct round_order {
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
};

using enum_dev_fn = decltype(&SKF_EnumDev);
using connect_dev_fn = decltype(&SKF_ConnectDev);
using disconnect_dev_fn = decltype(&SKF_DisConnectDev);
using get_dev_info_fn = decltype(&SKF_GetDevInfo);

// The worker process: its own copy of the library, connected to its own token by serial.
[[noreturn]] void worker_main(const char* serial, int orders, int reports) {
  worker_report report;
  const auto fail = [&](const char* what) {
    report.ok = 0;
    static_cast<void>(
        std::snprintf(report.problem, sizeof report.problem, "%s (token %s)", what, serial));
    write_all(reports, &report, sizeof report);
    _exit(1);
  };
  void* library = dlopen(settings.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail("cannot load the library");
  const auto enum_dev = reinterpret_cast<enum_dev_fn>(dlsym(library, "SKF_EnumDev"));
  const auto connect_dev = reinterpret_cast<connect_dev_fn>(dlsym(library, "SKF_ConnectDev"));
  const auto disconnect_dev =
      reinterpret_cast<disconnect_dev_fn>(dlsym(library, "SKF_DisConnectDev"));
  const auto get_dev_info = reinterpret_cast<get_dev_info_fn>(dlsym(library, "SKF_GetDevInfo"));
  if (enum_dev == nullptr || connect_dev == nullptr || disconnect_dev == nullptr ||
      get_dev_info == nullptr) {
    fail("the library lacks an SKF device function");
  }
  std::vector<char> names(4096);
  auto size = static_cast<ULONG>(names.size());
  if (enum_dev(TRUE, names.data(), &size) != SAR_OK) fail("SKF_EnumDev failed");
  bool listed = false;
  for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
    listed = listed || std::string_view(name) == serial;
  }
  if (!listed) fail("SKF_EnumDev does not list the token");
  DEVHANDLE handle = nullptr;
  if (connect_dev(const_cast<char*>(serial), &handle) != SAR_OK) fail("SKF_ConnectDev failed");
  DEVINFO info{};
  if (get_dev_info(handle, &info) != SAR_OK) fail("SKF_GetDevInfo failed");
  report.ok = 1;
  if (!write_all(reports, &report, sizeof report)) _exit(1);

  round_order order;
  while (read_all(orders, &order, sizeof order) && order.start_ns != 0) {
    const timespec start{static_cast<time_t>(order.start_ns / 1000000000LL),
                         static_cast<long>(order.start_ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &start, nullptr) == EINTR) {
    }
    // Only calls that end inside the window count.
    report.calls = 0;
    for (;;) {
      const ULONG rc = get_dev_info(handle, &info);
      if (now_ns() > order.end_ns) break;
      if (rc != SAR_OK) fail("SKF_GetDevInfo failed during a round");
      ++report.calls;
    }
    benchmark::DoNotOptimize(&info);
    if (!write_all(reports, &report, sizeof report)) break;
  }
  disconnect_dev(handle);
  _exit(0);
}

// Worker processes, one per token, started once per case and told for each round which of them
// call; the ones left out wait in a read, costing nothing.
struct worker_crew {
  struct member {
    pid_t pid = -1;
    int orders = -1;   // parent writes
    int reports = -1;  // parent reads
  };
  std::vector<member> members;
  std::string problem;

  bool start() {
    const pid_t parent = getpid();
    for (int i = 0; i < k_tokens; ++i) {
      int orders[2];
      int reports[2];
      if (pipe(orders) != 0) return false;
      if (pipe(reports) != 0) {
        close(orders[0]);
        close(orders[1]);
        return false;
      }
      const pid_t pid = fork();
      if (pid == 0) {
        if (!die_with_parent(parent)) _exit(127);
        // Only the parent may hold the other workers' pipes, so that each one sees its end.
        for (const member& other : members) {
          close(other.orders);
          close(other.reports);
        }
        close(orders[1]);
        close(reports[0]);
        worker_main(k_serials[static_cast<std::size_t>(i)], orders[0], reports[1]);
      }
      close(orders[0]);
      close(reports[1]);
      if (pid < 0) {
        close(orders[1]);
        close(reports[0]);
        return false;
      }
      members.push_back({pid, orders[1], reports[0]});
    }
    for (const member& m : members) {
      worker_report ready;
      if (!read_all(m.reports, &ready, sizeof ready) || ready.ok == 0) {
        problem = ready.problem[0] != '\0' ? ready.problem : "a worker ended before it was ready";
        return false;
      }
    }
    return true;
  }

  // Calls of the first `count` workers, all in one window of window_ns; -1 on a failure.
  std::int64_t round(int count, std::int64_t window_ns) {
    round_order order;
    // Late enough for every worker to be back in its read before the window opens.
    order.start_ns = now_ns() + 2000000;
    order.end_ns = order.start_ns + window_ns;
    for (int i = 0; i < count; ++i) {
      if (!write_all(members[static_cast<std::size_t>(i)].orders, &order, sizeof order)) return -1;
    }
    std::int64_t calls = 0;
    for (int i = 0; i < count; ++i) {
      worker_report report;
      if (!read_all(members[static_cast<std::size_t>(i)].reports, &report, sizeof report) ||
          report.ok == 0) {
        problem = report.problem[0] != '\0' ? report.problem : "a worker ended during a round";
        return -1;
      }
      calls += static_cast<std::int64_t>(report.calls);
    }
    return calls;
  }

  void stop() {
    for (member& m : members) {
      close(m.orders);  // end of orders: the worker disconnects and exits
      close(m.reports);
    }
    for (member& m : members) {
      int status = 0;
      while (waitpid(m.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    members.clear();
  }
};

// Processes spinning on the CPU for as long as they live, one core's worth each.
struct busy_neighbour {
  std::vector<pid_t> pids;

  bool start(long count) {
    const pid_t parent = getpid();
    for (long i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (!die_with_parent(parent)) _exit(127);
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid < 0) return false;
      pids.push_back(pid);
    }
    return true;
  }

  void stop() {
    for (pid_t& pid : pids) reap(pid, SIGKILL);
    pids.clear();
  }
};

token_set tokens;

// Rounds of one process and rounds of four alternate, which going first alternating too, so that
// both kinds share the same moments of a machine whose load drifts.
void four_vs_one(benchmark::State& state, bool with_neighbour) {
  busy_neighbour neighbour;
  if (with_neighbour && !neighbour.start(settings.neighbours)) {
    state.SkipWithError("cannot start the busy neighbour");
    return;
  }
  worker_crew crew;
  if (!crew.start()) {
    state.SkipWithError(crew.problem.empty() ? "cannot start the workers" : crew.problem.c_str());
    crew.stop();
    neighbour.stop();
    return;
  }
  const std::int64_t window_ns = settings.window_ms * 1000000LL;
  std::int64_t one_calls = 0;
  std::int64_t four_calls = 0;
  std::int64_t rounds = 0;
  std::vector<double> round_ratios;
  bool one_first = true;
  for (auto _ : state) {
    std::int64_t one = 0;
    std::int64_t four = 0;
    if (one_first) {
      one = crew.round(1, window_ns);
      four = one < 0 ? -1 : crew.round(k_tokens, window_ns);
    } else {
      four = crew.round(k_tokens, window_ns);
      one = four < 0 ? -1 : crew.round(1, window_ns);
    }
    one_first = !one_first;
    if (one < 0 || four < 0) {
      state.SkipWithError(crew.problem.empty() ? "a round failed" : crew.problem.c_str());
      break;
    }
    one_calls += one;
    four_calls += four;
    ++rounds;
    if (one > 0) round_ratios.push_back(static_cast<double>(four) / static_cast<double>(one));
  }
  crew.stop();
  neighbour.stop();
  const double seconds = static_cast<double>(rounds * window_ns) / 1e9;
  if (seconds <= 0) return;
  state.counters["one_per_s"] = static_cast<double>(one_calls) / seconds;
  state.counters["four_per_s"] = static_cast<double>(four_calls) / seconds;
  // Near 1: four processes lose nothing to handing the lock over. The lower, the more the
  // hand-overs cost: the lock left free while a waiter sleeps, or a woken waiter kept waiting
  // for a CPU while the others wait for it.
  state.counters["four_vs_one"] =
      one_calls > 0 ? static_cast<double>(four_calls) / static_cast<double>(one_calls) : 0.0;
  if (!round_ratios.empty()) {
    std::sort(round_ratios.begin(), round_ratios.end());
    state.counters["round_min"] = round_ratios.front();
    state.counters["round_median"] = round_ratios[round_ratios.size() / 2];
  }
}

bool take_option(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

// Takes this program's own options out of argv, leaving Google Benchmark's.
bool parse_own_options(int& argc, char** argv) {
  if (const char* value = std::getenv("ZQ5_BENCH_LIBRARY"); value != nullptr && *value != '\0') {
    settings.library = value;
  }
  if (const char* value = std::getenv("ZQ5_BENCH_VTOKEN"); value != nullptr && *value != '\0') {
    settings.vtoken = value;
  }
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    std::string value;
    if (take_option(arg, "--library", value)) {
      settings.library = value;
    } else if (take_option(arg, "--vtoken", value)) {
      settings.vtoken = value;
    } else if (take_option(arg, "--window_ms", value)) {
      settings.window_ms = std::strtol(value.c_str(), nullptr, 10);
    } else if (take_option(arg, "--neighbours", value)) {
      settings.neighbours = std::strtol(value.c_str(), nullptr, 10);
    } else if (take_option(arg, "--rounds", value)) {
      settings.rounds = std::strtol(value.c_str(), nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (settings.window_ms < 10 || settings.rounds < 1 || settings.neighbours < 1) {
    static_cast<void>(std::fprintf(
        stderr, "--window_ms must be at least 10, --rounds and --neighbours at least 1\n"));
    return false;
  }
  // A relative path would be looked up differently by dlopen and exec.
  settings.library = std::filesystem::absolute(settings.library).string();
  settings.vtoken = std::filesystem::absolute(settings.vtoken).string();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_own_options(argc, argv)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string lock_dir = private_directory("lock");
  if (lock_dir.empty()) {
    static_cast<void>(std::fprintf(stderr, "cannot make a lock directory\n"));
    return 1;
  }
  if (!tokens.start()) {
    static_cast<void>(
        std::fprintf(stderr, "zq5-vtoken (%s) did not become ready\n", settings.vtoken.c_str()));
    tokens.stop();
    std::filesystem::remove_all(lock_dir);
    return 1;
  }
  // Read by the library in every worker: this run's lock and tokens only, no real devices.
  setenv("ZQ5_LOCK_DIR", lock_dir.c_str(), 1);
  setenv("ZQ5_VTOKEN_DIR", tokens.dir.c_str(), 1);
  setenv("ZQ5_REAL_DEVICES", "0", 1);
  benchmark::AddCustomContext("library", settings.library);
  benchmark::AddCustomContext("vtoken", settings.vtoken);
  benchmark::AddCustomContext("window_ms", std::to_string(settings.window_ms));
  benchmark::AddCustomContext("neighbours", std::to_string(settings.neighbours));
  for (const bool busy : {false, true}) {
    benchmark::RegisterBenchmark(busy ? "four_vs_one/neighbour" : "four_vs_one/quiet",
                                 [busy](benchmark::State& state) { four_vs_one(state, busy); })
        ->Iterations(settings.rounds)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tokens.stop();
  std::error_code ignored;
  std::filesystem::remove_all(lock_dir, ignored);
  return 0;
}

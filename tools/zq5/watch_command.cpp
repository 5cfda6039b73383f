// SPDX-License-Identifier: Apache-2.0
// zq5 watch: tokens arriving and leaving, one line each as it happens, until interrupted or
// after --count of them. Tokens already present when it starts are not reported.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "output.h"
#include "token_status.h"
#include "token_text.h"

namespace zq5::cli {

namespace {

constexpr ULONG k_arrived = 1;
constexpr ULONG k_left = 2;

struct watch_request {
  std::uint64_t count = 0;  // 0: until interrupted
};

// SIGINT and SIGTERM end the watch: a thread of its own takes them and cancels the wait (a
// cancel with no wait pending is kept for the next one).
class interrupt_watch {
 public:
  interrupt_watch() {
    sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, &old_mask_);
    thread_ = std::thread([this] { run(); });
  }
  ~interrupt_watch() {
    done_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;

  bool stopped() const { return stopped_; }

 private:
  static sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
  }
  void run() {
    const sigset_t signals = stop_signals();
    const timespec tick{0, 100'000'000};
    while (!done_ && !stopped_) {
      if (sigtimedwait(&signals, nullptr, &tick) > 0) {
        stopped_ = true;
        skf().CancelWaitForDevEvent();
      }
    }
  }

  sigset_t old_mask_{};
  std::atomic<bool> done_{false};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

void report(const global_options& options, ULONG kind, const std::string& serial) {
  const char* what = kind == k_arrived ? "arrived" : kind == k_left ? "left" : "changed";
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("event", what).str("serial", serial));
  } else {
    fmt::print("{} {}\n", what, terminal_text(serial));
  }
  static_cast<void>(std::fflush(stdout));
}

// The library's first wait takes in the tokens present, which are not reported, before it
// takes a cancel made ahead of it: a cancel and then a wait take them in without blocking. Then
// "watching" (with -v) means that every token from now on will be seen.
ULONG take_in_present_tokens() {
  skf().CancelWaitForDevEvent();
  char names[1];
  ULONG length = 0;
  ULONG kind = 0;
  const ULONG status = skf().WaitForDevEvent(names, &length, &kind);
  return status == SAR_NOT_EVENTERR ? SAR_OK : status;
}

int run_watch(const global_options& options, const watch_request& request) {
  if (!require_library(options)) return exit_failed;
  const interrupt_watch interrupts;
  if (const ULONG status = take_in_present_tokens(); status != SAR_OK) {
    return report_failure(options, "waiting for tokens", status);
  }
  detail(options, "watching for tokens arriving and leaving");
  std::vector<char> names(1024);
  std::uint64_t seen = 0;
  while (!interrupts.stopped() && (request.count == 0 || seen < request.count)) {
    ULONG length = static_cast<ULONG>(names.size());
    ULONG kind = 0;
    const ULONG status = skf().WaitForDevEvent(names.data(), &length, &kind);
    if (status == SAR_NOT_EVENTERR) break;
    if (status == SAR_BUFFER_TOO_SMALL && length > names.size()) {
      names.resize(length);  // the same event comes again
      continue;
    }
    if (status != SAR_OK) return report_failure(options, "waiting for tokens", status);
    for (std::size_t at = 0; at < length && at < names.size() && names[at] != '\0';) {
      const std::string serial(&names[at], strnlen(&names[at], names.size() - at));
      report(options, kind, serial);
      at += serial.size() + 1;
      if (request.count != 0 && ++seen >= request.count) break;
    }
  }
  return exit_ok;
}

}  // namespace

void add_watch_command(CLI::App& app, command_table& table, const global_options& options) {
  auto request = std::make_shared<watch_request>();
  auto* watch = app.add_subcommand(
      "watch", "Print tokens arriving and leaving as it happens, until interrupted");
  watch->add_option("--count", request->count, "Stop after N tokens arrived or left")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  table.add(watch, [&options, request] { return run_watch(options, *request); });
}

}  // namespace zq5::cli

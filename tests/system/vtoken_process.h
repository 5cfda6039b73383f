// SPDX-License-Identifier: Apache-2.0
// A zq5-vtoken process for system tests: started with options, ready once it prints its
// socket (waited for with a time-out), stopped (SIGTERM) or killed when the object goes, and
// killed with the test process if that dies first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_output.h"

namespace zq5::test {

class vtoken_process {
 public:
  static constexpr int k_start_timeout_ms = 10000;

  // With trace set, the token traces every command on its standard error, which the test reads
  // through wait_for_commands. An empty dir leaves the token its default directory.
  vtoken_process(const std::string& dir, const std::string& serial,
                 std::vector<std::string> extra = {}, bool trace = false) {
    std::vector<std::string> args = {ZQ5_VTOKEN_BINARY, "--serial", serial};
    if (!dir.empty()) args.insert(args.end(), {"--dir", dir});
    args.insert(args.end(), extra.begin(), extra.end());
    if (trace) args.emplace_back("--trace");
    int out[2];
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (trace && ::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
      ::dup2(out[1], STDOUT_FILENO);
      if (trace) ::dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (trace) {
      ::close(err[1]);
      trace_ = std::make_unique<line_reader>(err[0]);
    }
    // The token prints "ready <socket>" once it listens.
    line_reader output(out[0]);
    std::string line;
    ready_ = pid_ > 0 &&
             output.next(line, std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(k_start_timeout_ms)) &&
             line.rfind("ready ", 0) == 0;
  }
  vtoken_process(const vtoken_process&) = delete;
  vtoken_process& operator=(const vtoken_process&) = delete;
  ~vtoken_process() { stop(); }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // Waits until the trace has shown `count` commands in all since the start; false when it has
  // not within the time-out.
  bool wait_for_commands(std::size_t count, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (commands_seen_ < count) {
      if (!trace_ || !trace_->next(line, deadline)) return false;
      if (line.rfind("> ", 0) == 0) ++commands_seen_;
    }
    return true;
  }

  // SIGTERM and wait: the token removes its socket, as an unplug.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit();
  }
  // Waits for a token that ends by itself (vanish); one that has not ended after the time-out
  // is killed. Its wait status.
  int wait_exit(int timeout_ms = 10000) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::unique_ptr<line_reader> trace_;
  std::size_t commands_seen_ = 0;
};

// A fresh virtual token directory for one test, set as the library's setting.
inline std::string fresh_token_dir() {
  char pattern[] = "/tmp/zq5-system-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  ::setenv("ZQ5_VTOKEN_DIR", dir.c_str(), 1);
  ::setenv("ZQ5_REAL_DEVICES", "0", 1);
  return dir;
}

}  // namespace zq5::test

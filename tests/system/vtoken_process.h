// SPDX-License-Identifier: Apache-2.0
// A zq5-vtoken process for system tests: started with options, ready once it prints its
// socket, stopped (SIGTERM) or killed when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zq5::test {

class vtoken_process {
 public:
  vtoken_process(const std::string& dir, const std::string& serial,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {ZQ5_VTOKEN_BINARY, "--dir", dir, "--serial", serial};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // The token prints "ready <socket>" once it listens.
    FILE* stream = fdopen(out[0], "r");
    char line[512] = {};
    ready_ = stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr &&
             std::string(line).rfind("ready ", 0) == 0;
    if (stream != nullptr) std::fclose(stream);
  }
  vtoken_process(const vtoken_process&) = delete;
  vtoken_process& operator=(const vtoken_process&) = delete;
  ~vtoken_process() { stop(); }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // SIGTERM and wait: the token removes its socket, as an unplug.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    wait_exit();
  }
  // Waits for a token that ends by itself (vanish).
  int wait_exit() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A fresh virtual token directory for one test, set as the library's setting.
inline std::string fresh_token_dir() {
  char pattern[] = "/tmp/zq5-system-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("ZQ5_VTOKEN_DIR", dir.c_str(), 1);
  setenv("ZQ5_REAL_DEVICES", "0", 1);
  return dir;
}

}  // namespace zq5::test

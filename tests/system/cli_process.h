// SPDX-License-Identifier: Apache-2.0
// Running zq5 in system tests: through a shell with stdout and stderr kept apart, in a session
// of its own (no controlling terminal, so nothing can wait for typed input), or on a fresh
// pseudo-terminal, typing an answer once a prompt shows.
//
// ZQ5_CLI_UNDER_TEST and ZQ5_VTOKEN_UNDER_TEST name other builds of zq5 and zq5-vtoken to run
// the command lines against (for example an older release); the token processes the fixtures
// start are always this build's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace zq5::test {

struct cli_result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string zq5_under_test() {
  const char* other = std::getenv("ZQ5_CLI_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : ZQ5_CLI_BINARY;
}

inline std::string vtoken_under_test() {
  const char* other = std::getenv("ZQ5_VTOKEN_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : ZQ5_VTOKEN_BINARY;
}

// How long a command line may take before it is killed and its result is a failure.
inline constexpr int k_cli_timeout_ms = 120000;

inline int ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Runs a command line through /bin/sh with $ZQ5 and $VTOKEN set to the programs under test and
// the extra environment entries ("NAME=value") given. A command still running after
// k_cli_timeout_ms is killed with everything it started (exit code -1).
inline cli_result run_shell(const std::string& command, const std::vector<std::string>& env = {}) {
  cli_result result;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  const std::string zq5 = zq5_under_test();
  const std::string vtoken = vtoken_under_test();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::setenv("ZQ5", zq5.c_str(), 1);
    ::setenv("VTOKEN", vtoken.c_str(), 1);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(k_cli_timeout_ms);
  bool timed_out = false;
  while (open_streams > 0) {
    const int ready = ::poll(fds, 2, ms_left(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      timed_out = true;
      if (pid > 0) ::kill(-pid, SIGKILL);  // the child leads its own session
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && !timed_out) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

struct terminal_result {
  int exit_code = -1;
  std::string screen;  // every byte the program wrote to the terminal
};

// A prompt to wait for on the screen, and what a user types once it shows.
struct typed_answer {
  std::string prompt;
  std::string typed;
};

// Runs a program on a new pseudo-terminal (its standard input, output and error), answering
// the prompts in order as they appear.
inline terminal_result run_on_terminal(const std::vector<std::string>& argv,
                                       const std::vector<typed_answer>& answers = {}) {
  terminal_result result;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  std::size_t next = 0;      // the next answer to give
  std::size_t searched = 0;  // where on the screen its prompt may start
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(k_cli_timeout_ms);
  bool timed_out = false;
  for (;;) {
    pollfd f{master, POLLIN, 0};
    const int ready = ::poll(&f, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // EIO: the program ended and no one holds the terminal any more.
    if (n <= 0) break;
    result.screen.append(buffer, static_cast<std::size_t>(n));
    if (next < answers.size()) {
      const std::size_t at = result.screen.find(answers[next].prompt, searched);
      if (at != std::string::npos) {
        searched = at + answers[next].prompt.size();
        if (::write(master, answers[next].typed.data(), answers[next].typed.size()) < 0) break;
        ++next;
      }
    }
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && !timed_out)
    result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace zq5::test

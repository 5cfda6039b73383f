// SPDX-License-Identifier: Apache-2.0
// A forked child of a system test that cannot outlive the test. The call mutex is machine-wide:
// a child left behind by a failed assertion, holding it or still queued for it, would block
// every library call of every process on the machine, other test runs included.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace zq5::test {

class forked_child {
 public:
  // Runs body in a new process; body ends it with _exit (falling off the end exits with 0).
  explicit forked_child(const std::function<void()>& body) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Killed with the test process too, e.g. when the test runner kills it on a time-out.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(125);
      body();
      _exit(0);
    }
  }
  forked_child(const forked_child&) = delete;
  forked_child& operator=(const forked_child&) = delete;
  ~forked_child() { kill_now(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits for the child to end by itself; its wait status, or -1 without a child.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
    pid_ = -1;
    return status;
  }

  // Kills the child (if still there) and reaps it.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace zq5::test

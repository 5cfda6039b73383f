// SPDX-License-Identifier: Apache-2.0
// Acting as a second, untrusted local user ("nobody") from a test that runs as root: a forked
// child that gives up root for good, and a one-byte signal back to the test.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "../../system/forked_child.h"

namespace zq5::test {

inline constexpr const char* k_needs_second_user =
    "needs root, to act as a second local user (nobody) in a forked child";

struct second_user {
  uid_t uid;
  gid_t gid;
};

// nobody's identity when the test runs as root; nullopt otherwise (the test then skips).
inline std::optional<second_user> second_user_if_root() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0) return std::nullopt;
  return second_user{entry->pw_uid, entry->pw_gid};
}

// In a forked child: becomes the other user for good. A change of credentials clears the
// parent-death signal, so it is set again; false when any step failed.
inline bool become(const second_user& who, pid_t parent) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(who.gid, who.gid, who.gid) == 0 &&
         ::setresuid(who.uid, who.uid, who.uid) == 0 && ::geteuid() == who.uid &&
         ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

// One byte from a forked child to the test: "ready", "failed", or what it saw.
class child_signal {
 public:
  child_signal() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
  }
  ~child_signal() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  child_signal(const child_signal&) = delete;
  child_signal& operator=(const child_signal&) = delete;

  // In the child.
  void send(char value) { (void)!::write(fds_[1], &value, 1); }

  // In the test, after the fork: the byte sent, or 0 when the child ended without sending one or
  // sent nothing within a generous bound.
  char receive() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
    pollfd entry{fds_[0], POLLIN, 0};
    char value = 0;
    if (::poll(&entry, 1, 20000) != 1 || ::read(fds_[0], &value, 1) != 1) return 0;
    return value;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace zq5::test

// SPDX-License-Identifier: Apache-2.0
// The token's own lock: flock on its device node, or on the directory of its socket (a socket
// cannot be opened, and its directory is private to the user who runs the token). Opened for
// each call and closed with it, so that a forked child shares nothing and a directory made anew
// under the same name is the one locked.
#include "platform/token_anchor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/trusted_owner.h"
#include "platform/scsi_channel.h"

namespace zq5::platform {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::string_view k_vtoken_prefix = "vtoken:";

class flock_anchor final : public token_anchor {
 public:
  explicit flock_anchor(int fd) : fd_(fd) {}
  flock_anchor(const flock_anchor&) = delete;
  flock_anchor& operator=(const flock_anchor&) = delete;
  ~flock_anchor() override {
    if (fd_ >= 0) ::close(fd_);  // ends a hold still taken
  }

  std::pair<std::uint64_t, std::uint64_t> identity() const override {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
  }

  lock_outcome lock(std::uint32_t timeout_ms) override {
    if (fd_ < 0) return lock_outcome::unusable;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return lock_outcome::acquired;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return lock_outcome::unusable;
      const auto now = steady::now();
      if (now >= deadline) return lock_outcome::timed_out;
      std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  void unlock() override {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_;
};

// The directory of a virtual token's socket: only a real directory of this user or root that
// nobody else may write to, as discovery requires. -1 otherwise.
int open_socket_directory(std::string_view socket_path) {
  const std::size_t slash = socket_path.rfind('/');
  const std::string directory(slash == 0 ? std::string_view("/") : socket_path.substr(0, slash));
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !trusted_owner(st.st_uid) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A device node: /dev is root's, so nobody else can put another node under its name.
int open_device_node(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<token_anchor> open_token_anchor(std::string_view device_path) {
  const std::string_view locator = locator_of(device_path);
  if (locator.starts_with(k_vtoken_prefix)) {
    const std::string_view socket = locator.substr(k_vtoken_prefix.size());
    // A channel adopted from a descriptor (EXF_AddConnectedDev) has no socket file.
    if (!socket.starts_with('/')) return nullptr;
    return std::make_unique<flock_anchor>(open_socket_directory(socket));
  }
  if (locator.starts_with("/dev/")) {
    return std::make_unique<flock_anchor>(open_device_node(std::string(locator)));
  }
  return nullptr;
}

}  // namespace zq5::platform

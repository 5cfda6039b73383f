// SPDX-License-Identifier: Apache-2.0
// Files and directories that no other local user can plant, swap or read: directories are taken
// only when this user owns them and nobody else can write them, files are created exclusively with
// mode 0600 and never reached through a symbolic link, and nothing opens a FIFO or device where a
// regular file belongs (such an open could block forever).
#pragma once

#include <sys/types.h>

#include <string>

namespace zq5::vtoken {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Who a uid is, for messages: "uid 1001 (mallory)", or "uid 1001" without a passwd entry.
std::string owner_text(uid_t uid);

// Opens a directory that only the effective user can change: owned by that user, not writable
// by group or others, and not a symbolic link (a trailing '/' does not let one through). With
// create, a missing directory and its missing parents are made with mode 0700. On refusal:
// an invalid descriptor and the reason in *error, which names the path.
unique_fd open_private_directory(const std::string& path, bool create, std::string* error);

// Opens name relative to dir_fd (AT_FDCWD for a plain path) only when it is a regular file,
// never through a symbolic link at its last component and never blocking on a FIFO; the
// descriptor is blocking again when returned. access is O_RDONLY, O_RDWR or O_WRONLY, plus
// O_APPEND if wanted. With create, a missing file is created with O_EXCL and mode 0600 and
// *created says so. On failure *error holds the reason and *error_code the errno (0 when the
// file exists but is refused for what it is).
unique_fd open_regular_file(int dir_fd, const std::string& name, int access, bool create,
                            std::string* error, int* error_code = nullptr, bool* created = nullptr);

// Creates a new file, mode 0600, named prefix plus a random suffix in dir_fd: the name cannot be
// guessed in advance, and an existing name is never reused. Its name goes to *name.
unique_fd create_temp_file(int dir_fd, const std::string& prefix, std::string* name,
                           std::string* error);

}  // namespace zq5::vtoken

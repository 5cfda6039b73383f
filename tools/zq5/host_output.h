// SPDX-License-Identifier: Apache-2.0
// Files written on the host. A destination file is written under a temporary name beside it and
// renamed into place once complete, so a command that fails leaves neither a partial file nor a
// truncated old one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "global_options.h"

namespace zq5::cli {

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Closes now; false when the close reported an error (data not stored).
  bool reset();

 private:
  int fd_;
};

// Writes all of data to fd, resuming after signals; false (errno set) when the host refused some.
bool write_all_to(int fd, const void* data, std::size_t length);

// "PATH: <the host's reason from errno>", reported as a local file failure; exit_io.
int host_error(const global_options& options, const std::string& path);

// A host destination: "-" or empty is stdout; a regular file is written under a temporary name
// beside it (created 0600 with O_EXCL|O_NOFOLLOW, so nobody else can open it meanwhile) and
// renamed over the destination at commit; a character device (a terminal, /dev/null) is written
// in place. Since others may plant objects in shared directories (/tmp), a symbolic link, a FIFO,
// a socket or a block device is refused as a destination, as is a file or device owned by
// another user (a device may also be root's: only root makes device nodes). A file that is
// replaced keeps its mode and group, applied at commit; a new one gets 0666 less the umask, or
// 0600 when the output is private (it may hold plain text or key material).
class host_output {
 public:
  enum class access { usual, owner_only };
  explicit host_output(const global_options& options, access a = access::usual)
      : options_(options), private_(a == access::owner_only) {}
  ~host_output() { abandon(); }
  host_output(const host_output&) = delete;
  host_output& operator=(const host_output&) = delete;

  int begin(const std::string& dest);
  int fd() const { return to_stdout_ ? 1 : fd_.get(); }
  bool to_stdout() const { return to_stdout_; }
  // Writes all of data; false (errno set) when the host refused some.
  bool write(const void* data, std::size_t length) const;
  // Closes and renames into place; `shown` names the destination in a failure.
  int commit(const std::string& shown);
  // Removes the temporary file; the destination stays as it was.
  void abandon();

 private:
  const global_options& options_;
  bool private_;
  std::string target_;
  std::string temp_;
  unique_fd fd_;
  bool direct_ = false;
  bool to_stdout_ = false;
  int refuse(const std::string& dest, std::string_view why) const;
  int begin_device(const std::string& dest, const struct ::stat& seen);

  mode_t mode_ = 0600;
  bool keep_group_ = false;
  gid_t group_ = 0;
};

}  // namespace zq5::cli

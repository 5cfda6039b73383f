// SPDX-License-Identifier: Apache-2.0
#include "host_output.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "output.h"

namespace zq5::cli {

// Opens, fills and finishes an output on the host. begin picks one of three routes: stdout,
// writing in place to something that is not a regular file, or a temporary file that commit
// renames over the target. Calls go begin, write, commit; without a successful commit, abandon
// removes the temporary file, also from the destructor. Failures travel through errno, which
// host_error turns into the message.
bool unique_fd::reset() {
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0;
}

int host_error(const global_options& options, const std::string& path) {
  // Saved first, since the calls that build the message may change errno.
  const int saved = errno;
  return fail(options, exit_io, status_io, fmt::format("{}: {}", path, std::strerror(saved)));
}

namespace {

// Objects that we may write in place: character devices of this user (a terminal) or of root
// (/dev/null, /dev/tty); nobody else can make a device node.
bool own_device(const struct stat& st) {
  return S_ISCHR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

}  // namespace

int host_output::refuse(const std::string& dest, std::string_view why) const {
  return fail(options_, exit_io, status_io, fmt::format("{}: {}; not written", dest, why));
}

int host_output::begin(const std::string& dest) {
  if (dest.empty() || dest == "-") {
    to_stdout_ = direct_ = true;
    // What printf-style output is pending goes first.
    if (std::fflush(stdout) != 0) return host_error(options_, "the output");
    return exit_ok;
  }
  target_ = dest;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) {
    // Anyone can make a link, a FIFO or a file in a shared directory: a link would lead the data
    // where its maker chose, a FIFO without a reader would block the open for good.
    if (S_ISLNK(st.st_mode)) {
      return refuse(dest, "a symbolic link (name the file itself, or give -o - and redirect)");
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return host_error(options_, dest);
    }
    if (S_ISCHR(st.st_mode)) return begin_device(dest, st);
    if (!S_ISREG(st.st_mode)) {
      return refuse(dest, "not a regular file or a terminal (give -o - and redirect)");
    }
    if (st.st_uid != ::geteuid()) {
      return refuse(dest, fmt::format("owned by another user (uid {})", st.st_uid));
    }
    // The copy replaces the file, as writing into it would: so it must be writable, and the
    // new file keeps its mode and group.
    if (::access(dest.c_str(), W_OK) != 0) return host_error(options_, dest);
    mode_ = st.st_mode & 07777;
    group_ = st.st_gid;
    keep_group_ = true;
  } else if (errno != ENOENT) {
    return host_error(options_, dest);
  } else if (private_) {
    mode_ = 0600;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  }
  const std::size_t slash = dest.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "./" : dest.substr(0, slash + 1);
  std::string temp = dir + ".zq5-copy-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // mkostemp creates the name with O_CREAT|O_EXCL and mode 0600; it stays 0600 until the data
  // is complete, whatever mode the destination will have.
  fd_.adopt(::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW));
  if (fd_.get() < 0) return host_error(options_, dest);
  temp_ = name.data();
  return exit_ok;
}

int host_output::begin_device(const std::string& dest, const struct stat& seen) {
  if (!own_device(seen)) {
    return refuse(dest, fmt::format("a device owned by another user (uid {})", seen.st_uid));
  }
  // Not blocking in the open (a serial line waits for its carrier); and the object opened must
  // be the one looked at, not something put under the name since.
  fd_.adopt(::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (fd_.get() < 0) return host_error(options_, dest);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return host_error(options_, dest);
  if (!own_device(st) || st.st_rdev != seen.st_rdev || st.st_dev != seen.st_dev ||
      st.st_ino != seen.st_ino) {
    fd_.reset();
    return refuse(dest, "replaced while it was opened");
  }
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return host_error(options_, dest);
  }
  direct_ = true;
  return exit_ok;
}

int host_output::commit(const std::string& shown) {
  if (!direct_) {
    // The group where we may set it (we belong to it); the owner is this user already. Then the
    // mode, which a change of group could have cut (set-group-ID).
    if (keep_group_) (void)::fchown(fd_.get(), static_cast<uid_t>(-1), group_);
    if (::fchmod(fd_.get(), mode_) != 0) return host_error(options_, shown);
  }
  if (!fd_.reset()) return host_error(options_, shown);
  if (direct_) return exit_ok;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return host_error(options_, shown);
  temp_.clear();
  return exit_ok;
}

void host_output::abandon() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool write_all_to(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller's message.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool host_output::write(const void* data, std::size_t length) const {
  return write_all_to(fd(), data, length);
}

}  // namespace zq5::cli

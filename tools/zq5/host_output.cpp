// SPDX-License-Identifier: Apache-2.0
#include "host_output.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

int host_output::begin(const std::string& dest) {
  if (dest.empty() || dest == "-") {
    to_stdout_ = direct_ = true;
    // What printf-style output is pending goes first.
    if (std::fflush(stdout) != 0) return host_error(options_, "the output");
    return exit_ok;
  }
  target_ = dest;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The copy lands where the link points, as with any write through it; the link stays.
    char resolved[PATH_MAX];
    // A link whose target does not exist fails here, so no file is created through it.
    if (::realpath(dest.c_str(), resolved) == nullptr) return host_error(options_, dest);
    target_ = resolved;
  }
  mode_t mode = 0666;
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return host_error(options_, dest);
    }
    if (!S_ISREG(st.st_mode)) {
      fd_.adopt(::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
      if (fd_.get() < 0) return host_error(options_, dest);
      direct_ = true;
      return exit_ok;
    }
    // The copy replaces the file, as writing into it would: so it must be writable, and the
    // new file keeps its mode and, where we may set it, its owner.
    if (::access(target_.c_str(), W_OK) != 0) return host_error(options_, dest);
    mode = st.st_mode & 07777;
    owner_ = st.st_uid;
    group_ = st.st_gid;
    keep_owner_ = true;
  } else if (private_) {
    mode = 0600;
  } else {
    // The umask can only be read by setting it, so it is put back at once. With a umask of 022,
    // 0666 becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  // The temporary file goes in the target's directory because rename works only within one file
  // system: "out/a" gives "out/.zq5-copy-XXXXXX", "a" gives "./.zq5-copy-XXXXXX".
  const std::size_t slash = target_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  std::string temp = dir + (slash == std::string::npos ? "/" : "") + ".zq5-copy-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  fd_.adopt(::mkostemp(name.data(), O_CLOEXEC));
  if (fd_.get() < 0) return host_error(options_, dest);
  temp_ = name.data();
  // mkostemp creates the file with mode 0600, so the intended mode has to be set explicitly.
  if (::fchmod(fd_.get(), mode) != 0) return host_error(options_, dest);
  if (keep_owner_) (void)::fchown(fd_.get(), owner_, group_);
  return exit_ok;
}

int host_output::commit(const std::string& shown) {
  // Closing comes first, as it can report data that was not stored; the old file is then still in
  // place.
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

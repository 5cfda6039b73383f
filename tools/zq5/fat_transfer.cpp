// SPDX-License-Identifier: Apache-2.0
#include "fat_transfer.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "output.h"
#include "progress.h"

namespace zq5::cli::fat {

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::uint8_t* transfer_buffer() {
  static const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[k_chunk]);
  return buffer.get();
}

bool unique_fd::reset() {
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0;
}

int host_error(const fat_context& c, const std::string& path) {
  const int saved = errno;
  return fail(c.global, exit_io, status_io, fmt::format("{}: {}", path, std::strerror(saved)));
}

int host_output::begin(const std::string& dest) {
  target_ = dest;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The copy lands where the link points, as with any write through it; the link stays.
    char resolved[PATH_MAX];
    if (::realpath(dest.c_str(), resolved) == nullptr) return host_error(context_, dest);
    target_ = resolved;
  }
  mode_t mode = 0666;
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return host_error(context_, dest);
    }
    if (!S_ISREG(st.st_mode)) {
      fd_.adopt(::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
      if (fd_.get() < 0) return host_error(context_, dest);
      direct_ = true;
      return exit_ok;
    }
    // The copy replaces the file, as writing into it would: so it must be writable, and the
    // new file keeps its mode and, where we may set it, its owner.
    if (::access(target_.c_str(), W_OK) != 0) return host_error(context_, dest);
    mode = st.st_mode & 07777;
    owner_ = st.st_uid;
    group_ = st.st_gid;
    keep_owner_ = true;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  const std::size_t slash = target_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  std::string temp = dir + (slash == std::string::npos ? "/" : "") + ".zq5-copy-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  fd_.adopt(::mkostemp(name.data(), O_CLOEXEC));
  if (fd_.get() < 0) return host_error(context_, dest);
  temp_ = name.data();
  if (::fchmod(fd_.get(), mode) != 0) return host_error(context_, dest);
  if (keep_owner_) (void)::fchown(fd_.get(), owner_, group_);
  return exit_ok;
}

int host_output::commit(const std::string& shown) {
  if (!fd_.reset()) return host_error(context_, shown);
  if (direct_) return exit_ok;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return host_error(context_, shown);
  temp_.clear();
  return exit_ok;
}

void host_output::abandon() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

volume_output::~volume_output() {
  if (!open_) return;
  (void)sd::fat_close(*file_);
  (void)sd::fat_remove(path_.c_str());
}

unsigned volume_output::open() {
  const unsigned r =
      sd::fat_open(*file_, path_.c_str(), sd::fat_mode_write | sd::fat_mode_create_always);
  open_ = r == sd::fat_ok;
  return r;
}

unsigned volume_output::commit() {
  open_ = false;
  const unsigned r = sd::fat_close(*file_);
  if (r != sd::fat_ok) (void)sd::fat_remove(path_.c_str());
  return r;
}

volume_input::~volume_input() {
  if (open_) (void)sd::fat_close(*file_);
}

unsigned volume_input::open(const std::string& path) {
  const unsigned r = sd::fat_open(*file_, path.c_str(), sd::fat_mode_read);
  open_ = r == sd::fat_ok;
  return r;
}

int copy_open_file(const fat_context& c, sd::fat_file& f, const std::string& shown, int fd,
                   progress* shown_progress) {
  std::uint8_t* const buf = transfer_buffer();
  std::uint64_t done = 0;
  for (;;) {
    std::uint32_t got = 0;
    const unsigned r = sd::fat_read(f, buf, static_cast<std::uint32_t>(k_chunk), got);
    if (r != sd::fat_ok) return engine_error(c, shown, r);
    if (got == 0) return exit_ok;
    if (!write_all(fd, buf, got)) return host_error(c, "writing " + shown);
    done += got;
    if (shown_progress != nullptr) shown_progress->update(done);
  }
}

}  // namespace zq5::cli::fat

// SPDX-License-Identifier: Apache-2.0
#include "platform/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace zq5::platform {
namespace {

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// A single pread/pwrite moves at most this much; Linux caps one call just below 2 GiB anyway.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

// Subtracts instead of adding, as offset + length could wrap: the largest 64-bit offset plus 1
// gives 0 and would pass. The first test keeps the subtraction from going below zero.
bool in_file_range(std::uint64_t offset, std::size_t length) {
  return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

image_file::~image_file() {
  close();
}

// The source gives up its handle, so its destructor closes nothing and its transfers fail as not
// open.
image_file::image_file(image_file&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      writable_(other.writable_),
      size_(other.size_),
      error_(std::move(other.error_)) {}

image_file& image_file::operator=(image_file&& other) noexcept {
  // On self-assignment close() would throw away the very handle about to be taken.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    writable_ = other.writable_;
    size_ = other.size_;
    error_ = std::move(other.error_);
  }
  return *this;
}

// May be called repeatedly. It leaves error_ alone, so the reason for an earlier failure can still
// be read.
void image_file::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  writable_ = false;
  size_ = 0;
}

bool image_file::fail(const std::string& what) {
  error_ = what;
  return false;
}

bool image_file::open(const std::string& path, bool writable) {
  close();
  error_.clear();
  // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer before the type
  // check below could refuse it. It means nothing for a regular file.
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may change errno.
    const int saved = errno;
    ::close(fd);
    return fail(std::strerror(saved));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string("is ") + kind_of(st.st_mode) + ", not an image file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(std::strerror(saved));
  }
  // Members are set only after every check has passed, so a failed open leaves the object closed,
  // even if it held another file before.
  handle_ = fd;
  writable_ = writable;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool image_file::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (handle_ < 0) return fail("the image is not open");
  if (!in_file_range(offset, length)) return fail("offset out of range");
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    // Reading 2.5 GiB takes at least three calls: 1, 1 and 0.5 GiB. A short result just advances
    // all three variables and the loop asks for the rest.
    const ssize_t n = ::pread(handle_, out, std::min(length, kMaxStep), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    // The end of the file is noticed here, not by comparing with size_; the buffer may by then
    // hold the bytes before it.
    if (n == 0) return fail("read past the end of the image");
    out += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool image_file::write_at(std::uint64_t offset, const void* data, std::size_t length) {
  if (handle_ < 0) return fail("the image is not open");
  if (!writable_) return fail("the image is open read-only");
  if (!in_file_range(offset, length)) return fail("offset out of range");
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(handle_, in, std::min(length, kMaxStep), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    // Retrying after a zero result could loop for ever.
    if (n == 0) return fail("the image file takes no more data");
    in += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
    // Updated after each step, so that bytes written before a later failure are counted. With size
    // 4096, writing 200 bytes at 4000 gives 4200; a write inside the file changes nothing.
    if (offset > size_) size_ = offset;
  }
  return true;
}

bool image_file::sync() {
  if (handle_ < 0) return fail("the image is not open");
  while (::fsync(handle_) != 0) {
    // Only an interrupted call is repeated; any other error is reported at once.
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  return true;
}

}  // namespace zq5::platform

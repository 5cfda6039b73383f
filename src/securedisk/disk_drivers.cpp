// SPDX-License-Identifier: Apache-2.0
// Image-file and RAM-disk drivers.
#include "securedisk/disk_drivers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zq5::securedisk {

namespace {
// The comparison with this limit is strict: with 512-byte sectors, 31 sectors (15872 bytes) still
// go through the map and 32 sectors (16384 bytes) go through the file.
constexpr std::size_t kLargeTransfer = 16384;
}  // namespace

image_file_driver::image_file_driver(std::string path, std::uint16_t sector_size, bool read_only)
    : path_(std::move(path)), sector_size_(sector_size), read_only_(read_only) {}

image_file_driver::~image_file_driver() {
  close();
}

int image_file_driver::open(disk_geometry& geometry) {
  // An earlier descriptor and map are given up first, because refresh() in the base class calls
  // open() again on a driver that is already open.
  close();
  // Only powers of two pass the last test: 1024 & 1023 is 0, while 1536 & 1535 is 1024 and is
  // refused.
  if (sector_size_ < 512 || sector_size_ > 4096 || (sector_size_ & (sector_size_ - 1))) return 1;
  fd_ = ::open(path_.c_str(), (read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd_ < 0) return 1;
  struct stat st {};
  // The sector count is worked out from st_size, which is a plain byte length only for a regular
  // file.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close();
    return 1;
  }
  // A partial sector at the end of the file is left out: 1300 bytes in 512-byte sectors make 2
  // sectors.
  const std::uint64_t sectors = static_cast<std::uint64_t>(st.st_size) / sector_size_;
  geometry.sector_size = sector_size_;
  geometry.sector_count = sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sectors);
  geometry.erase_block = 1;
  geometry.write_protected = read_only_;
  // Map the image so that sector transfers are copies rather than system calls; when the map
  // fails (a file too large for the address space), pread and pwrite serve instead.
  map_size_ = static_cast<std::size_t>(geometry.sector_count) * sector_size_;
  // mmap refuses a length of 0, so an empty image stays unmapped and map_ stays null.
  if (map_size_ > 0) {
    void* m = ::mmap(nullptr, map_size_, read_only_ ? PROT_READ : PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd_, 0);
    map_ = m == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(m);
  }
  return 0;
}

// May be called any number of times: open() and the destructor both use it. The map has to go
// before map_size_ is cleared, since munmap needs the length.
void image_file_driver::close() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int image_file_driver::write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) {
  if (fd_ < 0 || read_only_) return 1;
  std::size_t left = static_cast<std::size_t>(count) * sector_size_;
  off_t at = static_cast<off_t>(sector) * sector_size_;
  // Small transfers are copies into the map; large ones go through the file, which costs
  // fewer page faults. Both see the same page cache.
  if (map_ != nullptr && left < kLargeTransfer) {
    // A copy beyond the map would touch memory that is not part of the image, so the range is
    // checked before memcpy.
    if (static_cast<std::size_t>(at) + left > map_size_) return 1;
    std::memcpy(map_ + at, data, left);
    return 0;
  }
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, data, left, at);
    // A signal may interrupt the call before a byte is moved, and a call may move fewer bytes than
    // asked; both cases go round the loop with what is left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    data += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int image_file_driver::read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) {
  if (fd_ < 0) return 1;
  std::size_t left = static_cast<std::size_t>(count) * sector_size_;
  off_t at = static_cast<off_t>(sector) * sector_size_;
  if (map_ != nullptr && left < kLargeTransfer) {
    if (static_cast<std::size_t>(at) + left > map_size_) return 1;
    std::memcpy(buffer, map_ + at, left);
    return 0;
  }
  while (left > 0) {
    const ssize_t n = ::pread(fd_, buffer, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    buffer += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int image_file_driver::sync() {
  // The driver has no buffer of its own: both transfer paths have handed their data to the system
  // before write() returns.
  return 0;
}

ram_disk::ram_disk(std::uint32_t sector_count, std::uint16_t sector_size)
    : bytes_(static_cast<std::size_t>(sector_count) * sector_size), sector_size_(sector_size) {}

ram_disk::ram_disk(std::vector<std::uint8_t> image, std::uint16_t sector_size)
    : bytes_(std::move(image)), sector_size_(sector_size) {}

int ram_disk_driver::open(disk_geometry& geometry) {
  geometry.sector_size = disk_.sector_size_;
  geometry.sector_count = disk_.sector_count();
  geometry.erase_block = 1;
  // The flag is only reported here; write() does not test it, and a change made later shows after
  // another open() or refresh().
  geometry.write_protected = disk_.write_protected;
  return 0;
}

int ram_disk_driver::write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) {
  const std::uint64_t number = ++disk_.writes;
  // The call is counted before the faults are tested, so numbers start at 1. The failing call
  // stores nothing, and it wins when both faults apply to the same call.
  if (disk_.faults.fail_write_number != 0 && number == disk_.faults.fail_write_number) return 1;
  // With drop_writes_after at 3, writes 1 to 3 are stored, and from the fourth on the caller gets
  // success while the memory stays as it was.
  if (disk_.faults.drop_writes_after != 0 && number > disk_.faults.drop_writes_after) return 0;
  const std::size_t at = static_cast<std::size_t>(sector) * disk_.sector_size_;
  const std::size_t len = static_cast<std::size_t>(count) * disk_.sector_size_;
  if (at + len > disk_.bytes_.size()) return 1;
  std::memcpy(disk_.bytes_.data() + at, data, len);
  return 0;
}

int ram_disk_driver::read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) {
  ++disk_.reads;
  if (disk_.faults.fail_reads) return 1;
  const std::size_t at = static_cast<std::size_t>(sector) * disk_.sector_size_;
  const std::size_t len = static_cast<std::size_t>(count) * disk_.sector_size_;
  if (at + len > disk_.bytes_.size()) return 1;
  std::memcpy(buffer, disk_.bytes_.data() + at, len);
  return 0;
}

}  // namespace zq5::securedisk

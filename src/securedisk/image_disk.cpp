// SPDX-License-Identifier: Apache-2.0
#include "securedisk/image_disk.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zq5::securedisk {

// Serves sector reads and writes from a host image file. open() turns the file size into a sector
// count, which span() uses to bound a transfer and convert it to a byte range, so reads and writes
// fail until open() has run. A write marks the image unsynced, and a successful sync clears the
// mark.
image_disk_driver::image_disk_driver(std::string path, std::uint16_t sector_size, bool read_only)
    : path_(std::move(path)), sector_size_(sector_size), read_only_(read_only) {}

image_disk_driver::image_disk_driver(platform::image_file file, std::uint16_t sector_size)
    : sector_size_(sector_size), read_only_(!file.writable()), file_(std::move(file)) {}

int image_disk_driver::open(disk_geometry& geometry) {
  if (sector_size_ == 0) {
    error_ = "no sector size";
    return 1;
  }
  if (!file_.is_open() && !file_.open(path_, !read_only_)) {
    error_ = file_.error();
    return 1;
  }
  // Sector numbers are 32 bits: a larger image offers its first 2^32 - 1 sectors.
  const std::uint64_t sectors = file_.size() / sector_size_;
  sector_count_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sectors, std::numeric_limits<std::uint32_t>::max()));
  geometry.sector_size = sector_size_;
  geometry.sector_count = sector_count_;
  geometry.erase_block = 1;
  geometry.write_protected = read_only_;
  return 0;
}

void image_disk_driver::close() {
  file_.close();
  sector_count_ = 0;
}

bool image_disk_driver::span(std::uint32_t sector, std::uint32_t count, std::uint64_t& offset,
                             std::size_t& length) const {
  // The last test subtracts instead of adding, so a large count cannot wrap: with 100 sectors,
  // sector 98 allows a count of 2 and refuses 3. It relies on the sector < sector_count_ test
  // before it.
  if (!file_.is_open() || count == 0 || sector >= sector_count_ || count > sector_count_ - sector) {
    return false;
  }
  // Widened before multiplying: sector 8388608 of 512 bytes starts at 2^32, which 32 bits would
  // turn into 0.
  offset = std::uint64_t{sector} * sector_size_;
  length = std::size_t{count} * sector_size_;
  return true;
}

int image_disk_driver::read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  if (!span(sector, count, offset, length)) {
    error_ = "sectors outside the image";
    return 1;
  }
  if (!file_.read_at(offset, buffer, length)) {
    error_ = file_.error();
    return 1;
  }
  return 0;
}

int image_disk_driver::write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  if (read_only_) {
    error_ = "the image is open read-only";
    return 1;
  }
  if (!span(sector, count, offset, length)) {
    error_ = "sectors outside the image";
    return 1;
  }
  // Set before the write, since a write that fails may still have changed part of the file.
  unsynced_ = true;
  if (!file_.write_at(offset, data, length)) {
    error_ = file_.error();
    return 1;
  }
  return 0;
}

int image_disk_driver::sync() {
  if (read_only_ || defer_syncs_) return 0;
  return sync_written();
}

int image_disk_driver::sync_written() {
  if (!unsynced_) return 0;
  if (!file_.sync()) {
    error_ = file_.error();
    return 1;
  }
  // Cleared only on success, so the next call tries a failed sync again.
  unsynced_ = false;
  return 0;
}

}  // namespace zq5::securedisk

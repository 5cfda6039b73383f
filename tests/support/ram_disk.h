// SPDX-License-Identifier: Apache-2.0
// A disk held in memory for FAT tests, with injectable faults: a failing write, a power cut
// after a number of writes, failing reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "securedisk/disk.h"

namespace zq5::securedisk::testing {

struct ram_disk_faults {
  // The write request with this number (counting from 1) fails; 0: never.
  std::uint64_t fail_write_number = 0;
  // Write requests after this many are silently dropped (a power cut); 0: never.
  std::uint64_t drop_writes_after = 0;
  // Every read fails.
  bool fail_reads = false;
};

// Sectors in memory, owned by the test; the driver keeps a reference.
class ram_disk {
 public:
  ram_disk(std::uint32_t sector_count, std::uint16_t sector_size)
      : bytes_(static_cast<std::size_t>(sector_count) * sector_size), sector_size_(sector_size) {}
  explicit ram_disk(std::vector<std::uint8_t> image, std::uint16_t sector_size = 512)
      : bytes_(std::move(image)), sector_size_(sector_size) {}

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::uint16_t sector_size() const { return sector_size_; }
  std::uint32_t sector_count() const {
    return static_cast<std::uint32_t>(bytes_.size() / sector_size_);
  }

  ram_disk_faults faults;
  bool write_protected = false;
  std::uint64_t writes = 0;  // write requests seen, dropped ones included
  std::uint64_t reads = 0;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint16_t sector_size_;
};

class ram_disk_driver final : public disk_driver {
 public:
  explicit ram_disk_driver(ram_disk& disk) : disk_(disk) {}

  int open(disk_geometry& geometry) override {
    geometry.sector_size = disk_.sector_size();
    geometry.sector_count = disk_.sector_count();
    geometry.erase_block = 1;
    geometry.write_protected = disk_.write_protected;
    return 0;
  }
  int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) override {
    const std::uint64_t number = ++disk_.writes;
    if (disk_.faults.fail_write_number != 0 && number == disk_.faults.fail_write_number) return 1;
    if (disk_.faults.drop_writes_after != 0 && number > disk_.faults.drop_writes_after) return 0;
    std::size_t at = 0;
    std::size_t length = 0;
    if (!span(sector, count, at, length)) return 1;
    std::memcpy(disk_.bytes().data() + at, data, length);
    return 0;
  }
  int read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) override {
    ++disk_.reads;
    if (disk_.faults.fail_reads) return 1;
    std::size_t at = 0;
    std::size_t length = 0;
    if (!span(sector, count, at, length)) return 1;
    std::memcpy(buffer, disk_.bytes().data() + at, length);
    return 0;
  }
  const void* device() const override { return &disk_; }

 private:
  bool span(std::uint32_t sector, std::uint32_t count, std::size_t& at, std::size_t& length) {
    at = static_cast<std::size_t>(sector) * disk_.sector_size();
    length = static_cast<std::size_t>(count) * disk_.sector_size();
    return at + length <= disk_.bytes().size();
  }
  ram_disk& disk_;
};

}  // namespace zq5::securedisk::testing

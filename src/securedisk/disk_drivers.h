// SPDX-License-Identifier: Apache-2.0
// Block drivers for the disk layer: an image file and a RAM disk with fault injection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "securedisk/disk.h"

namespace zq5::securedisk {

// A disk image in a regular file; the sector count is the file size / sector size. The file
// is mapped while attached: it must not be truncated by another process meanwhile.
class image_file_driver final : public disk_driver {
 public:
  image_file_driver(std::string path, std::uint16_t sector_size, bool read_only = false);
  ~image_file_driver() override;
  image_file_driver(const image_file_driver&) = delete;
  image_file_driver& operator=(const image_file_driver&) = delete;

  int open(disk_geometry& geometry) override;
  void close() override;
  int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) override;
  int read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) override;
  int sync() override;
  const void* device() const override { return this; }

 private:
  std::string path_;
  std::uint16_t sector_size_;
  bool read_only_;
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
};

// Faults a RAM disk can simulate.
struct ram_disk_faults {
  // The write call with this number (counting from 1) fails; 0: never.
  std::uint64_t fail_write_number = 0;
  // Write calls after this many are silently dropped (a power cut); 0: never.
  std::uint64_t drop_writes_after = 0;
  // Every read fails.
  bool fail_reads = false;
};

// Sectors in memory, shared with the test that owns it: the driver keeps a pointer.
class ram_disk {
 public:
  ram_disk(std::uint32_t sector_count, std::uint16_t sector_size);
  explicit ram_disk(std::vector<std::uint8_t> image, std::uint16_t sector_size = 512);

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::uint16_t sector_size() const { return sector_size_; }
  std::uint32_t sector_count() const {
    return static_cast<std::uint32_t>(bytes_.size() / sector_size_);
  }
  ram_disk_faults faults;
  bool write_protected = false;
  std::uint64_t writes = 0;  // write calls seen, dropped ones included
  std::uint64_t reads = 0;

 private:
  friend class ram_disk_driver;
  std::vector<std::uint8_t> bytes_;
  std::uint16_t sector_size_;
};

class ram_disk_driver final : public disk_driver {
 public:
  explicit ram_disk_driver(ram_disk& disk) : disk_(disk) {}
  int open(disk_geometry& geometry) override;
  int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) override;
  int read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) override;
  const void* device() const override { return &disk_; }

 private:
  ram_disk& disk_;
};

}  // namespace zq5::securedisk

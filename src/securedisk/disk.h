// SPDX-License-Identifier: Apache-2.0
// The FAT engine's disk layer: four drive records, each bound to a block driver.
#pragma once

#include <cstdint>
#include <memory>

namespace zq5::securedisk {

// Status bits of a drive record.
inline constexpr std::uint8_t disk_status_not_ready = 0x01;
inline constexpr std::uint8_t disk_status_protected = 0x04;

// disk_read / disk_write / disk_ioctl results.
enum disk_result : int {
  disk_ok = 0,
  disk_error = 1,
  disk_write_protected = 2,
  disk_not_ready = 3,
  disk_parameter = 4,
};

// disk_ioctl commands.
enum disk_command : int {
  disk_sync = 0,
  disk_sector_count = 1,
  disk_sector_size = 2,
  disk_erase_block = 3,
};

struct disk_geometry {
  std::uint16_t sector_size = 512;
  std::uint32_t sector_count = 0;
  std::uint32_t erase_block = 1;
  bool write_protected = false;
};

// The five operations of a block driver (the driver table). The image file, the RAM disk and,
// later, the token's hidden partition each implement it; an instance is the driver context of
// one attached drive.
class disk_driver {
 public:
  virtual ~disk_driver() = default;
  // Fills the geometry; 0 on success.
  virtual int open(disk_geometry& geometry) = 0;
  virtual void close() {}
  // Re-reads the geometry after a media change; 0 on success.
  virtual int refresh(disk_geometry& geometry) { return open(geometry); }
  virtual int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) = 0;
  virtual int read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) = 0;
  virtual int sync() { return 0; }
  // The device the driver talks to, for disk_find_drive.
  virtual const void* device() const = 0;
};

inline constexpr int disk_drive_count = 4;

void disk_reset();
// Opens the driver and binds it to the drive; 0, or 1 when the drive number is out of range or
// the driver cannot open the device.
int disk_attach(int drive, std::unique_ptr<disk_driver> driver);
int disk_find_drive(const void* device);
std::uint8_t disk_status(int drive);
int disk_read(int drive, std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count);
int disk_write(int drive, const std::uint8_t* data, std::uint32_t sector, std::uint32_t count);
int disk_ioctl(int drive, int command, std::uint32_t* value);

}  // namespace zq5::securedisk

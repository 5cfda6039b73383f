// SPDX-License-Identifier: Apache-2.0
// Disk layer: drive records and the single disk-layer mutex around every transfer.
#include "securedisk/disk.h"

#include <array>
#include <mutex>

namespace zq5::securedisk {

namespace {

struct drive_record {
  std::uint8_t status = disk_status_not_ready;
  disk_geometry geometry;
  std::unique_ptr<disk_driver> driver;
};

struct disk_layer {
  std::mutex mutex;
  std::array<drive_record, disk_drive_count> drives;
  int attached = 0;
};

disk_layer& layer() {
  static disk_layer instance;
  return instance;
}

bool in_range(const drive_record& d, std::uint32_t sector, std::uint32_t count) {
  return count != 0 && static_cast<std::uint64_t>(sector) + count <= d.geometry.sector_count;
}

}  // namespace

void disk_reset() {
  auto& l = layer();
  std::lock_guard lock(l.mutex);
  for (auto& d : l.drives) {
    if (d.driver) d.driver->close();
    d = drive_record{};
  }
  l.attached = 0;
}

int disk_attach(int drive, std::unique_ptr<disk_driver> driver) {
  if (drive < 0 || drive >= disk_drive_count || !driver) return 1;
  disk_geometry geometry;
  if (driver->open(geometry) != 0) return 1;
  auto& l = layer();
  std::lock_guard lock(l.mutex);
  auto& d = l.drives[static_cast<std::size_t>(drive)];
  if (d.driver) d.driver->close();
  d.geometry = geometry;
  d.driver = std::move(driver);
  d.status = geometry.write_protected ? disk_status_protected : 0;
  if (drive + 1 > l.attached) l.attached = drive + 1;
  return 0;
}

int disk_find_drive(const void* device) {
  auto& l = layer();
  std::lock_guard lock(l.mutex);
  for (int i = 0; i < disk_drive_count; ++i) {
    const auto& d = l.drives[static_cast<std::size_t>(i)];
    if (d.driver && d.driver->device() == device) return i;
  }
  return -1;
}

std::uint8_t disk_status(int drive) {
  auto& l = layer();
  std::lock_guard lock(l.mutex);
  if (drive < 0 || drive >= l.attached) return disk_status_not_ready;
  return l.drives[static_cast<std::size_t>(drive)].status;
}

int disk_read(int drive, std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) {
  auto& l = layer();
  std::lock_guard lock(l.mutex);
  if (drive < 0 || drive >= l.attached) return disk_not_ready;
  auto& d = l.drives[static_cast<std::size_t>(drive)];
  if ((d.status & disk_status_not_ready) || !d.driver) return disk_not_ready;
  if (!in_range(d, sector, count)) return disk_error;
  return d.driver->read(buffer, sector, count) == 0 ? disk_ok : disk_error;
}

int disk_write(int drive, const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) {
  auto& l = layer();
  std::lock_guard lock(l.mutex);
  if (drive < 0 || drive >= l.attached) return disk_not_ready;
  auto& d = l.drives[static_cast<std::size_t>(drive)];
  if ((d.status & disk_status_not_ready) || !d.driver) return disk_not_ready;
  if (d.status & disk_status_protected) return disk_write_protected;
  if (!in_range(d, sector, count)) return disk_parameter;
  // Transfers of any length go to the driver; a driver whose device takes shorter commands
  // (the token's 128-sector pieces) splits them itself.
  return d.driver->write(data, sector, count) == 0 ? disk_ok : disk_error;
}

int disk_ioctl(int drive, int command, std::uint32_t* value) {
  auto& l = layer();
  std::lock_guard lock(l.mutex);
  if (drive < 0 || drive >= l.attached) return disk_not_ready;
  auto& d = l.drives[static_cast<std::size_t>(drive)];
  if ((d.status & disk_status_not_ready) || !d.driver) return disk_not_ready;
  switch (command) {
    case disk_sync:
      return d.driver->sync() == 0 ? disk_ok : disk_error;
    case disk_sector_count:
      if (value) *value = d.geometry.sector_count;
      return disk_ok;
    case disk_sector_size:
      if (value) *value = d.geometry.sector_size;
      return disk_ok;
    case disk_erase_block:
      if (value) *value = d.geometry.erase_block;
      return disk_ok;
    default:
      return disk_parameter;
  }
}

}  // namespace zq5::securedisk

// SPDX-License-Identifier: Apache-2.0
// Disk layer: four drive records, each bound to a block driver, and one mutex held for each
// single transfer.
#include "securedisk/disk.h"

#include <array>
#include <memory>
#include <mutex>

namespace zq5::securedisk {

namespace {

struct drive_record {
  // A default record is a detached drive, so assigning drive_record{} is enough to clear one.
  std::uint8_t status = disk_status_not_ready;
  disk_geometry geometry;
  std::unique_ptr<disk_driver> driver;
};

struct disk_layer {
  // Recreated by disk_reset, as the drive binding of the hidden file API expects.
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
  std::array<drive_record, disk_drive_count> drives;
  // One past the highest drive number attached, not a count. Attaching only drive 2 makes it 3,
  // and drives 0 and 1 still report not ready.
  int attached = 0;
};

disk_layer& layer() {
  // Built on first use, so it does not depend on the order in which other static objects are set
  // up.
  static disk_layer instance;
  return instance;
}

// The record of an attached, initialised drive, or null.
drive_record* ready_drive(int drive) {
  // Takes no lock itself: the transfer functions call it with the mutex held and use the record
  // before releasing it.
  disk_layer& l = layer();
  if (drive < 0 || drive >= l.attached) return nullptr;
  drive_record& d = l.drives[static_cast<std::size_t>(drive)];
  if ((d.status & disk_status_not_ready) != 0 || !d.driver) return nullptr;
  return &d;
}

bool in_range(const drive_record& d, std::uint32_t sector, std::uint32_t count) {
  // sector is checked first, so the subtraction cannot wrap as sector + count could. On a drive of
  // 1000 sectors, a transfer at 998 may cover 2 sectors but not 3.
  return count >= 1 && count <= 255 && sector < d.geometry.sector_count &&
         count <= d.geometry.sector_count - sector;
}

}  // namespace

void disk_reset() {
  disk_layer& l = layer();
  for (auto& d : l.drives) {
    if (d.driver) d.driver->close();
    d = drive_record{};
  }
  l.lock = std::make_unique<std::mutex>();
  l.attached = 0;
}

int disk_attach(int drive, std::unique_ptr<disk_driver> driver) {
  if (drive < 0 || drive >= disk_drive_count || !driver) return 1;
  disk_layer& l = layer();
  const std::lock_guard hold(*l.lock);
  drive_record& d = l.drives[static_cast<std::size_t>(drive)];
  // The old driver goes before the new one is opened, so a failed attach leaves the drive not
  // ready rather than bound to its former device.
  if (d.driver) d.driver->close();
  d = drive_record{};
  disk_geometry g;
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 1536 & 1535 is
  // 1024 and is refused.
  if (driver->open(g) != 0 || g.sector_size < 512 || g.sector_size > 4096 ||
      (g.sector_size & (g.sector_size - 1)) != 0) {
    return 1;
  }
  d.geometry = g;
  // Clears the not-ready bit, which ready_drive tests together with the driver pointer.
  d.status = g.write_protected ? disk_status_protected : 0;
  d.driver = std::move(driver);
  if (drive + 1 > l.attached) l.attached = drive + 1;
  return 0;
}

int disk_find_drive(const void* device) {
  disk_layer& l = layer();
  for (int i = 0; i < l.attached; ++i) {
    const drive_record& d = l.drives[static_cast<std::size_t>(i)];
    // Compares the pointer itself; the lowest matching drive number is returned, or -1 without a
    // match.
    if (d.driver && d.driver->device() == device) return i;
  }
  return -1;
}

std::uint8_t disk_status(int drive) {
  disk_layer& l = layer();
  const std::lock_guard hold(*l.lock);
  if (drive < 0 || drive >= l.attached) return disk_status_not_ready;
  return l.drives[static_cast<std::size_t>(drive)].status;
}

int disk_read(int drive, std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) {
  disk_layer& l = layer();
  const std::lock_guard hold(*l.lock);
  drive_record* d = ready_drive(drive);
  if (d == nullptr) return disk_not_ready;
  // Bad arguments give disk_error here, while disk_write reports them as disk_parameter.
  if (buffer == nullptr || !in_range(*d, sector, count)) return disk_error;
  return d->driver->read(buffer, sector, count) == 0 ? disk_ok : disk_error;
}

int disk_write(int drive, const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) {
  disk_layer& l = layer();
  const std::lock_guard hold(*l.lock);
  drive_record* d = ready_drive(drive);
  if (d == nullptr) return disk_not_ready;
  if ((d->status & disk_status_protected) != 0) return disk_write_protected;
  // Transfers above 64 KiB are refused before they reach the token.
  if (data == nullptr || !in_range(*d, sector, count) ||
      std::uint64_t{count} * d->geometry.sector_size > 0x10000) {
    // 64 KiB is 128 sectors of 512 bytes or 16 of 4096, so large sectors reach this limit well
    // before the 255-sector one.
    return disk_parameter;
  }
  return d->driver->write(data, sector, count) == 0 ? disk_ok : disk_error;
}

int disk_ioctl(int drive, int command, std::uint32_t* value) {
  disk_layer& l = layer();
  const std::lock_guard hold(*l.lock);
  drive_record* d = ready_drive(drive);
  if (d == nullptr) return disk_not_ready;
  // disk_sync ignores value; the three queries need it and answer from the geometry saved at
  // attach, without calling the driver.
  switch (command) {
    case disk_sync:
      return d->driver->sync() == 0 ? disk_ok : disk_error;
    case disk_sector_count:
      if (value == nullptr) return disk_parameter;
      *value = d->geometry.sector_count;
      return disk_ok;
    case disk_sector_size:
      if (value == nullptr) return disk_parameter;
      *value = d->geometry.sector_size;
      return disk_ok;
    case disk_erase_block:
      if (value == nullptr) return disk_parameter;
      *value = d->geometry.erase_block;
      return disk_ok;
    default:
      return disk_parameter;
  }
}

}  // namespace zq5::securedisk

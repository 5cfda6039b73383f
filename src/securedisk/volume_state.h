// SPDX-License-Identifier: Apache-2.0
// A mounted volume and the access that every engine operation goes through: the drive table,
// the volume lock, mounting, and the end of an operation (changes written back in order).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "securedisk/block_cache.h"
#include "securedisk/directory_table.h"
#include "securedisk/fat_engine.h"
#include "securedisk/fat_table.h"

namespace zq5::securedisk {

class volume_state {
 public:
  volume_state(int drive, const volume_geometry& layout, std::uint32_t disk_sectors);

  volume_geometry geometry;
  block_cache cache;
  fat_table table;
  directory_table directories;
  std::uint32_t current_directory = 0;  // start cluster, 0 for the root
  bool write_protected = false;

  // Ends an operation that may have changed the volume: writes back what the cache holds in
  // order (file data, FAT, directories); on FAT32 the first change since the mount also marks
  // the FSInfo free count unknown.
  fat_result finish();
  // finish(), then the true FSInfo values when a change left them unknown. Done when the
  // volume is given up (unregistered).
  fat_result settle();

 private:
  fat_result write_fsinfo(std::uint32_t free_clusters);
  bool fsinfo_unsettled_ = false;
};

// The engine's process-wide tables.
fat_volume* registered_volume(int drive);
// Marks a volume unmounted (its objects become invalid, its open-object entries are freed).
void unmount(fat_volume& volume);
// The physical drive and partition of a drive (0: the first FAT volume found).
struct drive_place {
  int physical = 0;
  int partition = 0;
};
drive_place place_of(int drive);

// Mounts the volume of `drive` from its disk (steps of the mount: boot sector or MBR entry,
// BIOS parameter block checks, FAT type, FSInfo). Used by volume_access.
fat_result mount_volume(fat_volume& volume);

// Holds the volume lock of one drive for one operation and makes sure it is mounted.
class volume_access {
 public:
  volume_access() = default;
  ~volume_access();
  volume_access(const volume_access&) = delete;
  volume_access& operator=(const volume_access&) = delete;

  // Mounts the drive when needed; `for_write` gives fat_write_protected on a protected drive.
  fat_result enter(int drive, bool for_write);
  // Takes the drive from an optional "n:" prefix of the path (else the current drive) and
  // moves the path past it.
  fat_result enter_path(std::string_view& path, bool for_write);
  // For an object opened earlier: its volume must still carry the same mount.
  fat_result enter_object(fat_volume* volume, std::uint16_t mount_id, bool for_write);

  fat_volume& volume() { return *volume_; }
  volume_state& state() { return *volume_->state; }
  // Ends the operation with result r: changes are written back (a write-back failure turns a
  // success into fat_disk_error); after a failure the cache's unwritten changes are still
  // written, so that what was done stays consistent.
  fat_result finish(fat_result r);
  // Ends a file's create or transfer with result r and leaves its changes in the cache: they
  // reach the disk, in the same order, at the file's sync or close (or with the next operation
  // that writes back), so a small file costs one write-back instead of one per call.
  static fat_result hold(fat_result r) { return r; }

 private:
  fat_volume* volume_ = nullptr;
  std::unique_lock<std::mutex> hold_;
};

// The drive that paths without an "n:" prefix name.
int current_drive();
void set_current_drive(int drive);

// The time stamp for new and changed entries: FAT date in the high half, time in the low.
std::uint32_t entry_stamp();

}  // namespace zq5::securedisk

// SPDX-License-Identifier: Apache-2.0
// The FAT12/16/32 volume engine with long names: volumes, files, directories, format, check.
//
// The open-object table, the current drive and the volume table are process-wide and have no
// lock of their own: callers serialise engine calls (the hidden file API holds the library's
// call mutex around each one). Each operation also holds its volume's own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zq5::securedisk {

enum fat_result : unsigned {
  fat_ok = 0,
  fat_disk_error = 1,
  fat_internal_error = 2,
  fat_not_ready = 3,
  fat_no_file = 4,
  fat_no_path = 5,
  fat_invalid_name = 6,
  fat_denied = 7,
  fat_exists = 8,
  fat_invalid_object = 9,
  fat_write_protected = 10,
  fat_invalid_drive = 11,
  fat_not_enabled = 12,
  fat_no_filesystem = 13,
  fat_mkfs_aborted = 14,
  fat_timeout = 15,
  fat_locked = 16,
  fat_not_enough_core = 17,
  fat_too_many_open_files = 18,
  fat_invalid_parameter = 19,
};

// Open mode bits of fat_open, and the status bits kept beside them in a file object.
inline constexpr std::uint8_t fat_mode_read = 0x01;
inline constexpr std::uint8_t fat_mode_write = 0x02;
inline constexpr std::uint8_t fat_mode_create_new = 0x04;
inline constexpr std::uint8_t fat_mode_create_always = 0x08;
inline constexpr std::uint8_t fat_mode_open_always = 0x10;
inline constexpr std::uint8_t fat_flag_written = 0x20;
inline constexpr std::uint8_t fat_flag_failed = 0x80;

// Attribute bits of directory entries, as listed.
inline constexpr std::uint8_t fat_attr_read_only = 0x01;
inline constexpr std::uint8_t fat_attr_hidden = 0x02;
inline constexpr std::uint8_t fat_attr_system = 0x04;
inline constexpr std::uint8_t fat_attr_volume = 0x08;
inline constexpr std::uint8_t fat_attr_directory = 0x10;
inline constexpr std::uint8_t fat_attr_archive = 0x20;

inline constexpr int fat_volume_count = 4;
inline constexpr int fat_open_table_size = 64;
inline constexpr std::uint32_t fat_max_sector = 4096;

enum fat_type : std::uint8_t { fat_unmounted = 0, fat12 = 1, fat16 = 2, fat32 = 3 };

// Where a mounted volume keeps its structures, in sectors of the disk.
struct volume_geometry {
  fat_type type = fat_unmounted;
  std::uint16_t sector_size = 0;
  std::uint8_t sector_shift = 0;      // log2 of the sector size
  std::uint32_t cluster_sectors = 0;  // a power of two, 1..128
  std::uint8_t cluster_shift = 0;     // log2 of cluster_sectors
  std::uint8_t fat_count = 0;         // 1 or 2
  std::uint32_t volume_start = 0;     // boot sector
  std::uint32_t volume_end = 0;       // first sector past the volume
  std::uint32_t fat_start = 0;        // first sector of the first FAT
  std::uint32_t fat_sectors = 0;      // sectors per FAT
  std::uint32_t root_start = 0;       // FAT12/16: first sector of the fixed root directory
  std::uint32_t root_entries = 0;     // FAT12/16: entries of the fixed root directory
  std::uint32_t root_cluster = 0;     // FAT32: first cluster of the root directory
  std::uint32_t data_start = 0;       // first sector of cluster 2
  std::uint32_t cluster_count = 0;    // data clusters: numbers 2 .. cluster_count + 1
  std::uint32_t fsinfo_sector = 0;    // FAT32: the FSInfo sector, 0 when there is none

  std::uint32_t cluster_bytes() const { return cluster_sectors << sector_shift; }
  bool is_cluster(std::uint32_t c) const { return c >= 2 && c - 2 < cluster_count; }
  std::uint32_t cluster_sector(std::uint32_t c) const {
    return data_start + ((c - 2) << cluster_shift);
  }
};

// Device traffic through one volume since it was registered.
struct io_counters {
  std::uint64_t sectors_read = 0;
  std::uint64_t sectors_written = 0;
  std::uint64_t read_requests = 0;
  std::uint64_t write_requests = 0;
};

class volume_state;  // a mounted volume: cache, FAT, directory indexes

// One volume object per drive, registered by fat_register_volume and mounted on first use.
struct fat_volume {
  fat_volume();
  ~fat_volume();
  fat_volume(const fat_volume&) = delete;
  fat_volume& operator=(const fat_volume&) = delete;

  // The layout of the mounted volume (type fat_unmounted when it is not mounted).
  const volume_geometry& geometry() const;
  io_counters counters() const;

  int drive = -1;
  std::uint16_t mount_id = 0;  // 0: not mounted
  std::unique_ptr<std::mutex> lock;
  std::unique_ptr<volume_state> state;
};

// An open file. The engine's fields; callers read position() and size().
struct fat_file {
  std::uint32_t position() const { return offset; }
  std::uint32_t size() const { return length; }

  fat_volume* volume = nullptr;  // null: not open
  std::uint16_t mount_id = 0;
  std::uint8_t flags = 0;  // mode bits and status bits
  int table_slot = -1;     // open-object table entry
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t first_cluster = 0;  // 0: no cluster yet
  // The cluster that holds byte `offset` (or the last one at a cluster boundary), and its
  // position in the chain, so that sequential transfers never walk the chain again.
  std::uint32_t cursor_cluster = 0;
  std::uint32_t cursor_index = 0;
  // The directory entry: its directory (start cluster, 0 for a fixed root) and entry index.
  std::uint32_t entry_directory = 0;
  std::uint32_t entry_index = 0;
  // Bytes written since the directory entry last got the size and start cluster.
  std::uint32_t unrecorded_bytes = 0;
};

// A directory being listed.
struct fat_dir {
  fat_volume* volume = nullptr;  // null: not open
  std::uint16_t mount_id = 0;
  std::uint32_t directory = 0;  // start cluster, 0 for a fixed root
  std::uint32_t next_index = 0;
};

// One entry as listed by fat_read_dir. An empty short name marks the end of the directory.
struct fat_file_info {
  std::uint32_t size = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  std::uint8_t attr = 0;
  char short_name[13] = {};
  char long_name[256] = {};
};

// Binds a volume object to a drive (nullptr: none). The volume it replaces is settled first:
// its pending changes and true FSInfo values are written back.
fat_result fat_register_volume(int drive, fat_volume* volume);
// Writes back a mounted volume's pending changes and its true FSInfo values (while changes are
// made, the free count on the disk is marked unknown). fat_ok when nothing is mounted.
fat_result fat_settle(int drive);
fat_result fat_open(fat_file& fp, const char* path, std::uint8_t mode);
fat_result fat_read(fat_file& fp, void* buffer, std::uint32_t count, std::uint32_t& read);
fat_result fat_write(fat_file& fp, const void* data, std::uint32_t count, std::uint32_t& written);
fat_result fat_seek(fat_file& fp, std::uint32_t position);
fat_result fat_truncate(fat_file& fp);
fat_result fat_sync(fat_file& fp);
fat_result fat_close(fat_file& fp);
fat_result fat_open_dir(fat_dir& dp, const char* path);
fat_result fat_read_dir(fat_dir& dp, fat_file_info& info);
fat_result fat_make_dir(const char* path);
fat_result fat_remove(const char* path);
fat_result fat_rename(const char* old_path, const char* new_name);
fat_result fat_change_dir(const char* path);
fat_result fat_change_drive(int drive);
fat_result fat_get_cwd(char* buffer, std::uint32_t length);
fat_result fat_get_free(const char* path, std::uint32_t& free_clusters, fat_volume*& volume);
// Partition rule 0: MBR at sector 0 and the volume at sector 63; 1: the volume at sector 0.
fat_result fat_make_fs(int drive, int partition_rule, std::uint32_t cluster_bytes);

// What a check found. Cluster counts are of data clusters.
struct fat_check_report {
  std::uint32_t lost_chains = 0;      // allocated chains that no entry reaches
  std::uint32_t lost_clusters = 0;    // clusters in them
  std::uint32_t cross_links = 0;      // clusters reached from two entries
  std::uint32_t loops = 0;            // chains that come back on themselves
  std::uint32_t bad_links = 0;        // entries or chains pointing at free, bad or missing clusters
  std::uint32_t size_mismatches = 0;  // files whose chain is longer or shorter than their size
  bool free_count_wrong = false;      // FSInfo free count differs from the FAT (FAT32)
  std::uint32_t free_clusters = 0;    // free clusters counted in the FAT (after a repair)
  bool repaired = false;              // the volume was changed

  bool damaged() const {
    return lost_chains + cross_links + loops + bad_links + size_mismatches != 0 || free_count_wrong;
  }
};

// Checks the volume of a drive; with repair, frees lost chains, cuts loops and cross-links,
// fits chains to file sizes and rewrites the free count, the way fsck.fat -a does.
fat_result fat_check(int drive, bool repair, fat_check_report& report);

// The FAT date (high half) and time (low half) that the engine writes into entries and uses
// as a new volume's serial number.
inline constexpr std::uint32_t fat_fixed_time = 0x42810000;
// Replaces the clock; by default the engine stamps entries with the local time.
void fat_set_clock(std::function<std::uint32_t()> clock);
std::uint32_t fat_local_time();

// Releases every open-object entry and the registered volumes (for tests and tools).
void fat_reset_engine();

}  // namespace zq5::securedisk

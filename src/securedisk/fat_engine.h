// SPDX-License-Identifier: Apache-2.0
// The FAT12/16/32 volume engine with long names: volumes, files, directories, format.
//
// The open-object table, the current drive and the volume table are process-wide and have no
// lock of their own: callers serialise engine calls (the hidden file API holds the library's
// call mutex around each one). Each operation also holds its volume's own mutex.
#pragma once

#include <array>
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
inline constexpr std::uint8_t fat_flag_dirty = 0x40;
inline constexpr std::uint8_t fat_flag_failed = 0x80;

// Attribute bits of directory entries.
inline constexpr std::uint8_t fat_attr_read_only = 0x01;
inline constexpr std::uint8_t fat_attr_hidden = 0x02;
inline constexpr std::uint8_t fat_attr_system = 0x04;
inline constexpr std::uint8_t fat_attr_volume = 0x08;
inline constexpr std::uint8_t fat_attr_directory = 0x10;
inline constexpr std::uint8_t fat_attr_archive = 0x20;

inline constexpr int fat_volume_count = 4;
inline constexpr int fat_open_table_size = 64;
inline constexpr std::size_t fat_max_sector = 4096;

enum fat_type : std::uint8_t { fat_unmounted = 0, fat12 = 1, fat16 = 2, fat32 = 3 };

// One volume: its geometry, allocation state and the one-sector window.
struct fat_volume {
  std::uint8_t fs_type = fat_unmounted;
  std::uint8_t drive = 0;
  std::uint8_t csize = 0;
  std::uint8_t n_fats = 0;
  std::uint8_t wflag = 0;
  std::uint8_t fsi_flag = 0;
  bool fsi_valid = false;
  std::uint16_t id = 0;
  std::uint16_t n_rootdir = 0;
  std::uint16_t ssize = 0;
  // Sector and cluster sizes are powers of two: walks use shifts and masks set at mount.
  std::uint8_t ssize_shift = 0;      // log2 of ssize
  std::uint32_t ent_sect_mask = 0;   // directory entries per sector - 1
  std::uint32_t ent_clust_mask = 0;  // directory entries per cluster - 1
  std::unique_ptr<std::mutex> lock;
  std::uint32_t last_clust = 0;
  std::uint32_t free_clust = 0xFFFFFFFF;
  std::uint32_t fsi_sector = 0;
  std::uint32_t cdir = 0;
  std::uint32_t n_fatent = 0;
  std::uint32_t fsize = 0;
  std::uint32_t volbase = 0;
  std::uint32_t fatbase = 0;
  std::uint32_t dirbase = 0;
  std::uint32_t database = 0;
  std::uint32_t winsect = 0xFFFFFFFF;
  alignas(8) std::array<std::uint8_t, fat_max_sector> win{};
  // A read-only copy of one FAT sector, so that walking a chain does not evict the directory
  // or data sector held in the window.
  std::uint32_t fat_cache_sect = 0xFFFFFFFF;
  alignas(8) std::array<std::uint8_t, fat_max_sector> fat_cache{};
};

// An open file, with its own sector buffer for partial sectors.
struct fat_file {
  fat_volume* fs = nullptr;
  std::uint16_t id = 0;
  std::uint8_t flag = 0;
  std::uint32_t fptr = 0;
  std::uint32_t fsize = 0;
  std::uint32_t sclust = 0;
  std::uint32_t clust = 0;
  std::uint32_t dsect = 0;
  std::uint32_t dir_sect = 0;
  std::uint32_t dir_ofs = 0;
  std::uint32_t lockid = 0;
  alignas(8) std::array<std::uint8_t, fat_max_sector> buf{};
};

// Where the scan for room to put a new entry would stop, noted by the lookup that did not find
// the name, so that creating an entry walks the directory once instead of twice.
struct fat_free_run {
  bool valid = false;
  std::uint32_t sclust = 0;  // the directory searched
  std::uint32_t nent = 0;    // entries the name needs
  std::uint32_t index = 0;   // the walk position where the scan stops
  std::uint32_t clust = 0;
  std::uint32_t sect = 0;
  std::uint32_t ofs = 0;
  std::uint32_t run_start = 0;  // the free run in progress there
  std::uint32_t run_len = 0;
  std::uint32_t alloc_at = 0xFFFFFFFF;  // start of the first run long enough, if any
};

// A directory being read or searched.
struct fat_dir {
  fat_volume* fs = nullptr;
  std::uint16_t id = 0;
  std::uint32_t index = 0;
  std::uint32_t sclust = 0;
  std::uint32_t clust = 0;
  std::uint32_t sect = 0;
  std::uint32_t ofs = 0;              // entry offset in the window sector
  bool has_entry = false;             // false: the path named the directory itself
  std::array<std::uint8_t, 12> fn{};  // short name and, in byte 11, the name status
  std::array<std::uint16_t, 256> lfn{};
  std::uint32_t lfn_len = 0;
  std::uint32_t lfn_idx = 0xFFFF;  // first long-name entry of the current object
  fat_free_run free_run;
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

fat_result fat_register_volume(int drive, fat_volume* volume);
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

// The FAT date (high half) and time (low half) that the engine writes into entries and uses
// as a new volume's serial number.
inline constexpr std::uint32_t fat_fixed_time = 0x42810000;
// Replaces the clock; by default the engine stamps entries with the local time.
void fat_set_clock(std::function<std::uint32_t()> clock);
std::uint32_t fat_local_time();

// Releases every open-object entry and the registered volumes (for tests and tools).
void fat_reset_engine();

}  // namespace zq5::securedisk

// SPDX-License-Identifier: Apache-2.0
// The formatter: lays out an empty FAT12/16/32 volume on a drive and writes its system area.
//
// The FAT type follows the published limits (FAT12 up to 4084 clusters, FAT16 up to 65524),
// which is what hosts use to recognise a volume; a layout whose final cluster count falls below
// the limit of the type chosen is refused rather than written as a volume hosts would misread.
// The disk is written in large requests (every request is a device round trip on a token): the
// FATs and root directory are zeroed by whole runs of sectors, and the boot sector and MBR go
// last, so that a format cut short never leaves a boot sector in front of stale structures.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "crypto/byte_order.h"
#include "securedisk/disk.h"
#include "securedisk/fat_engine.h"
#include "securedisk/fat_layout.h"
#include "securedisk/volume_state.h"

namespace zq5::securedisk {

namespace {

using crypto::get_le32;
using crypto::put_le16;
using crypto::put_le32;

constexpr std::uint32_t request_bytes = 64 * 1024;
constexpr std::uint32_t request_sectors = 255;
constexpr std::uint32_t smallest_disk = 128;       // sectors
constexpr std::uint32_t mbr_volume_start = 63;     // first sector after the MBR's track
constexpr std::uint32_t fat32_reserved = 32;       // boot region and its backup
constexpr std::uint32_t fat32_backup_boot = 6;     // relative to the volume start
constexpr std::uint32_t fixed_root_entries = 512;  // FAT12/16
constexpr std::uint32_t sectors_per_track = 63;
constexpr std::uint32_t heads = 255;
constexpr std::uint32_t chs_max_cylinder = 1023;
constexpr std::uint32_t max_erase_block = 32768;  // sectors; larger values are ignored

struct volume_plan {
  fat_type type = fat_unmounted;
  std::uint16_t sector_size = 0;
  std::uint32_t start = 0;    // first sector of the volume on the disk
  std::uint32_t sectors = 0;  // sectors of the volume
  std::uint32_t cluster_sectors = 0;
  std::uint32_t reserved = 0;
  std::uint32_t fat_sectors = 0;
  std::uint32_t root_sectors = 0;
  std::uint32_t clusters = 0;
  std::uint8_t media = ondisk::media_fixed;
  std::uint8_t partition_type = 0;
  int table_entry = 0;  // 1..4: the existing MBR entry that holds the volume

  std::uint32_t fat_start() const { return start + reserved; }
  std::uint32_t data_start() const { return fat_start() + fat_sectors + root_sectors; }
};

fat_result write_failure(int r) {
  return r == disk_write_protected ? fat_write_protected : fat_disk_error;
}

fat_type type_for(std::uint64_t clusters) {
  if (clusters <= ondisk::fat12_max_clusters) return fat12;
  if (clusters <= ondisk::fat16_max_clusters) return fat16;
  return fat32;
}

void put_signature(std::uint8_t* sector) {
  sector[ondisk::signature_offset] = ondisk::signature_first;
  sector[ondisk::signature_offset + 1] = ondisk::signature_second;
}

bool has_signature(const std::uint8_t* sector) {
  return sector[ondisk::signature_offset] == ondisk::signature_first &&
         sector[ondisk::signature_offset + 1] == ondisk::signature_second;
}

std::uint32_t automatic_cluster_bytes(std::uint32_t volume_sectors, std::uint16_t sector_size) {
  struct step {
    std::uint32_t threshold;
    std::uint32_t cluster_bytes;
  };
  static constexpr step steps[] = {{1024, 32768}, {512, 16384}, {256, 8192}, {128, 4096},
                                   {64, 2048},    {32, 16384},  {16, 8192},  {8, 4096},
                                   {4, 2048},     {2, 1024},    {0, 512}};
  const std::uint32_t n = volume_sectors / (2000 / (sector_size / 512u));
  for (const step& s : steps) {
    if (s.threshold <= n) return s.cluster_bytes;
  }
  return 512;
}

// The sizes of the system area and the cluster count; fat_mkfs_aborted when the volume cannot
// hold a valid volume of the type its size calls for.
fat_result lay_out(volume_plan& plan, std::uint32_t cluster_bytes, std::uint32_t erase_block) {
  const std::uint32_t ss = plan.sector_size;
  if (cluster_bytes == 0) cluster_bytes = automatic_cluster_bytes(plan.sectors, plan.sector_size);
  plan.cluster_sectors = std::clamp<std::uint32_t>(cluster_bytes / ss, 1, 128);

  const std::uint64_t estimate = plan.sectors / plan.cluster_sectors;
  plan.type = type_for(estimate);
  std::uint64_t fat_bytes = 0;
  if (plan.type == fat32) {
    fat_bytes = estimate * 4 + 8;
    plan.reserved = fat32_reserved;
    plan.root_sectors = 0;
  } else {
    fat_bytes = plan.type == fat12 ? (estimate * 3 + 1) / 2 + 3 : estimate * 2 + 4;
    plan.reserved = 1;
    plan.root_sectors = fixed_root_entries * ondisk::entry_size / ss;
  }
  plan.fat_sectors = static_cast<std::uint32_t>((fat_bytes + ss - 1) / ss);

  // Cluster 2 starts on an erase-block boundary of the disk; the padding widens the reserved
  // area (FAT32) or the FAT (FAT12/16), which keeps the FAT large enough either way.
  if (erase_block > 1) {
    const std::uint64_t data =
        std::uint64_t{plan.start} + plan.reserved + plan.fat_sectors + plan.root_sectors;
    const std::uint64_t aligned = (data + erase_block - 1) / erase_block * erase_block;
    const auto padding = static_cast<std::uint32_t>(aligned - data);
    if (plan.type == fat32) {
      plan.reserved += padding;
    } else {
      plan.fat_sectors += padding;
    }
  }

  const std::uint64_t system = std::uint64_t{plan.reserved} + plan.fat_sectors + plan.root_sectors;
  if (system + plan.cluster_sectors > plan.sectors) return fat_mkfs_aborted;
  plan.clusters = static_cast<std::uint32_t>((plan.sectors - system) / plan.cluster_sectors);
  // A count below the type's lower limit would make hosts read the volume as another type.
  if (type_for(plan.clusters) != plan.type || plan.clusters > ondisk::fat32_max_clusters) {
    return fat_mkfs_aborted;
  }
  if (plan.type != fat32 && plan.fat_sectors > 0xFFFF) return fat_mkfs_aborted;
  if (plan.reserved > 0xFFFF) return fat_mkfs_aborted;

  if (plan.type == fat12) {
    plan.partition_type = ondisk::partition_fat12;
  } else if (plan.type == fat16) {
    plan.partition_type =
        plan.sectors < 0x10000 ? ondisk::partition_fat16_small : ondisk::partition_fat16;
  } else {
    plan.partition_type = ondisk::partition_fat32_lba;
  }
  return fat_ok;
}

void fill_boot_sector(const volume_plan& plan, std::uint32_t serial, std::uint8_t* bs) {
  static constexpr std::uint8_t jump[] = {0xEB, 0xFE, 0x90};
  std::memcpy(bs + ondisk::boot_jump, jump, sizeof jump);
  std::copy_n("MSDOS5.0", 8, bs + ondisk::boot_oem_name);
  put_le16(plan.sector_size, bs + ondisk::bpb_bytes_per_sector);
  bs[ondisk::bpb_sectors_per_cluster] = static_cast<std::uint8_t>(plan.cluster_sectors);
  put_le16(plan.reserved, bs + ondisk::bpb_reserved_sectors);
  bs[ondisk::bpb_fat_count] = 1;
  put_le16(plan.type == fat32 ? 0 : fixed_root_entries, bs + ondisk::bpb_root_entries);
  if (plan.sectors < 0x10000) {
    put_le16(plan.sectors, bs + ondisk::bpb_total_sectors_16);
  } else {
    put_le32(plan.sectors, bs + ondisk::bpb_total_sectors_32);
  }
  bs[ondisk::bpb_media] = plan.media;
  put_le16(sectors_per_track, bs + ondisk::bpb_sectors_per_track);
  put_le16(heads, bs + ondisk::bpb_heads);
  put_le32(plan.start, bs + ondisk::bpb_hidden_sectors);
  if (plan.type == fat32) {
    put_le32(plan.fat_sectors, bs + ondisk::ext32_fat_sectors);
    put_le32(ondisk::first_data_cluster, bs + ondisk::ext32_root_cluster);
    put_le16(1, bs + ondisk::ext32_fsinfo_sector);
    put_le16(fat32_backup_boot, bs + ondisk::ext32_backup_boot_sector);
    bs[ondisk::ext32_drive_number] = 0x80;
    bs[ondisk::ext32_boot_signature] = ondisk::extended_boot_signature;
    put_le32(serial, bs + ondisk::ext32_volume_id);
    std::copy_n("NO NAME    FAT32   ", 19, bs + ondisk::ext32_volume_label);
  } else {
    put_le16(plan.fat_sectors, bs + ondisk::bpb_fat_sectors_16);
    bs[ondisk::ext16_drive_number] = 0x80;
    bs[ondisk::ext16_boot_signature] = ondisk::extended_boot_signature;
    put_le32(serial, bs + ondisk::ext16_volume_id);
    std::copy_n("NO NAME    FAT     ", 19, bs + ondisk::ext16_volume_label);
  }
  put_signature(bs);
}

void fill_fsinfo(const volume_plan& plan, std::uint8_t* sector) {
  put_le32(ondisk::fsinfo_lead_value, sector + ondisk::fsinfo_lead);
  put_le32(ondisk::fsinfo_struct_value, sector + ondisk::fsinfo_struct);
  put_le32(plan.clusters - 1, sector + ondisk::fsinfo_free_count);  // the root holds one
  put_le32(ondisk::first_data_cluster, sector + ondisk::fsinfo_next_free);
  put_le32(ondisk::fsinfo_trail_value, sector + ondisk::fsinfo_trail);
}

// Entries 0 and 1 (the media byte, then all ones), and on FAT32 the root's end of chain.
void fill_fat_head(const volume_plan& plan, std::uint8_t* sector) {
  switch (plan.type) {
    case fat12:
      sector[0] = plan.media;
      sector[1] = 0xFF;
      sector[2] = 0xFF;
      break;
    case fat16:
      put_le16(0xFF00u | plan.media, sector);
      put_le16(ondisk::fat16_end, sector + 2);
      break;
    default:
      put_le32(0x0FFFFF00u | plan.media, sector);
      put_le32(ondisk::fat32_end, sector + 4);
      put_le32(ondisk::fat32_end, sector + 8);
      break;
  }
}

// CHS bytes of the last sector of a partition (head 254, sector 63), cylinder capped.
void fill_chs_end(std::uint32_t end_sector, std::uint8_t* chs) {
  const std::uint32_t cylinder =
      std::min(end_sector / (heads * sectors_per_track), chs_max_cylinder);
  chs[0] = 254;
  chs[1] = static_cast<std::uint8_t>(((cylinder >> 2) & 0xC0) | sectors_per_track);
  chs[2] = static_cast<std::uint8_t>(cylinder);
}

void fill_mbr(const volume_plan& plan, std::uint8_t* mbr) {
  std::uint8_t* e = mbr + ondisk::mbr_table;
  e[ondisk::mbr_boot_flag] = 0;
  e[ondisk::mbr_chs_first] = 1;      // head 1
  e[ondisk::mbr_chs_first + 1] = 1;  // sector 1, cylinder 0
  e[ondisk::mbr_chs_first + 2] = 0;
  e[ondisk::mbr_type] = plan.partition_type;
  fill_chs_end(plan.start + plan.sectors, e + ondisk::mbr_chs_last);
  put_le32(plan.start, e + ondisk::mbr_first_sector);
  put_le32(plan.sectors, e + ondisk::mbr_sector_count);
  put_signature(mbr);
}

// A sector with content inside a run that is otherwise zero.
struct placed_sector {
  std::uint32_t sector;
  const std::uint8_t* bytes;
};

// Writes [first, first + count) in requests of at most 64 KiB and 255 sectors: zeros, except
// for the placed sectors.
fat_result write_run(int drive, const volume_plan& plan, std::uint32_t first, std::uint32_t count,
                     std::span<const placed_sector> placed) {
  const std::uint32_t ss = plan.sector_size;
  const std::uint32_t per_request = std::min(request_sectors, request_bytes / ss);
  std::vector<std::uint8_t> chunk(std::size_t{per_request} * ss);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min(per_request, count - done);
    const std::uint32_t at = first + done;
    std::fill(chunk.begin(), chunk.end(), 0);
    for (const placed_sector& p : placed) {
      if (p.sector >= at && p.sector - at < n) {
        std::memcpy(chunk.data() + std::size_t{p.sector - at} * ss, p.bytes, ss);
      }
    }
    const int r = disk_write(drive, chunk.data(), at, n);
    if (r != disk_ok) return write_failure(r);
    done += n;
  }
  return fat_ok;
}

// Where the volume goes: a partition named by the drive table, or the rest of the disk.
// `mbr` receives sector 0 when an existing partition entry is used.
fat_result place_volume(int physical, int partition, int rule, volume_plan& plan,
                        std::vector<std::uint8_t>& mbr) {
  std::uint32_t disk_sectors = 0;
  if (disk_ioctl(physical, disk_sector_count, &disk_sectors) != disk_ok) return fat_disk_error;
  if (partition != 0) {
    mbr.assign(plan.sector_size, 0);
    if (disk_read(physical, mbr.data(), 0, 1) != disk_ok) return fat_disk_error;
    if (!has_signature(mbr.data()) || partition < 1 || partition > 4) return fat_mkfs_aborted;
    const std::uint8_t* e =
        mbr.data() + ondisk::mbr_table + ondisk::mbr_entry_size * (partition - 1);
    plan.start = get_le32(e + ondisk::mbr_first_sector);
    plan.sectors = get_le32(e + ondisk::mbr_sector_count);
    if (e[ondisk::mbr_type] == 0 || plan.sectors == 0 || plan.start == 0 ||
        plan.start >= disk_sectors || plan.sectors > disk_sectors - plan.start) {
      return fat_mkfs_aborted;
    }
    plan.media = ondisk::media_fixed;
    plan.table_entry = partition;
    return fat_ok;
  }
  // A disk too small to hold a volume is a refused format, not a failing disk.
  if (disk_sectors < smallest_disk) return fat_mkfs_aborted;
  plan.start = rule == 0 ? mbr_volume_start : 0;
  plan.sectors = disk_sectors - plan.start;
  plan.media = rule == 0 ? ondisk::media_fixed : ondisk::media_removable;
  return fat_ok;
}

fat_result write_volume(int physical, const volume_plan& plan, int rule,
                        std::vector<std::uint8_t>& mbr) {
  const std::size_t ss = plan.sector_size;
  std::vector<std::uint8_t> boot(ss, 0);
  std::vector<std::uint8_t> fsinfo(ss, 0);
  std::vector<std::uint8_t> fat_head(ss, 0);
  fill_boot_sector(plan, entry_stamp(), boot.data());
  fill_fsinfo(plan, fsinfo.data());
  fill_fat_head(plan, fat_head.data());

  // The FAT, the fixed root directory, and on FAT32 the root's cluster: one zeroed run.
  const std::uint32_t root_end =
      plan.data_start() + (plan.type == fat32 ? plan.cluster_sectors : 0);
  const placed_sector head[] = {{plan.fat_start(), fat_head.data()}};
  fat_result r = write_run(physical, plan, plan.fat_start(), root_end - plan.fat_start(), head);
  if (r != fat_ok) return r;

  // The reserved area: boot sector (and on FAT32 FSInfo and their backups), the rest zero.
  const std::uint32_t s = plan.start;
  const placed_sector fat32_area[] = {{s, boot.data()},
                                      {s + 1, fsinfo.data()},
                                      {s + fat32_backup_boot, boot.data()},
                                      {s + fat32_backup_boot + 1, fsinfo.data()}};
  const std::span<const placed_sector> area = plan.type == fat32
                                                  ? std::span<const placed_sector>(fat32_area)
                                                  : std::span<const placed_sector>(fat32_area, 1);
  r = write_run(physical, plan, s, plan.reserved, area);
  if (r != fat_ok) return r;

  if (plan.table_entry != 0 || rule == 0) {
    if (plan.table_entry != 0) {
      // An existing table: only the named entry's type changes.
      const std::size_t entry = static_cast<std::size_t>(plan.table_entry - 1);
      mbr[ondisk::mbr_table + ondisk::mbr_entry_size * entry + ondisk::mbr_type] =
          plan.partition_type;
    } else {
      mbr.assign(ss, 0);
      fill_mbr(plan, mbr.data());
    }
    const int w = disk_write(physical, mbr.data(), 0, 1);
    if (w != disk_ok) return write_failure(w);
  }
  return disk_ioctl(physical, disk_sync, nullptr) == disk_ok ? fat_ok : fat_disk_error;
}

}  // namespace

fat_result fat_make_fs(int drive, int partition_rule, std::uint32_t cluster_bytes) {
  if (drive < 0 || drive >= fat_volume_count) return fat_invalid_drive;
  if (partition_rule < 0 || partition_rule > 1 || (cluster_bytes & (cluster_bytes - 1)) != 0) {
    return fat_invalid_parameter;
  }
  fat_volume* volume = registered_volume(drive);
  if (volume == nullptr || !volume->lock) return fat_not_enabled;
  const std::lock_guard hold(*volume->lock);
  unmount(*volume);

  const drive_place place = place_of(drive);
  const std::uint8_t status = disk_status(place.physical);
  if ((status & disk_status_not_ready) != 0) return fat_not_ready;
  if ((status & disk_status_protected) != 0) return fat_write_protected;
  std::uint32_t sector_size = 0;
  if (disk_ioctl(place.physical, disk_sector_size, &sector_size) != disk_ok || sector_size < 512 ||
      sector_size > fat_max_sector || (sector_size & (sector_size - 1)) != 0) {
    return fat_disk_error;
  }
  volume_plan plan;
  plan.sector_size = static_cast<std::uint16_t>(sector_size);
  std::vector<std::uint8_t> mbr;
  fat_result r = place_volume(place.physical, place.partition, partition_rule, plan, mbr);
  if (r != fat_ok) return r;

  std::uint32_t erase_block = 1;
  if (disk_ioctl(place.physical, disk_erase_block, &erase_block) != disk_ok || erase_block == 0 ||
      erase_block > max_erase_block || (erase_block & (erase_block - 1)) != 0) {
    erase_block = 1;
  }
  r = lay_out(plan, cluster_bytes, erase_block);
  if (r != fat_ok) return r;
  return write_volume(place.physical, plan, partition_rule, mbr);
}

}  // namespace zq5::securedisk

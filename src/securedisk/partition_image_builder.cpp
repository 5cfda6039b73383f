// SPDX-License-Identifier: Apache-2.0
// Partition image builder. The templates carry no boot code: the MBR and boot sectors hold
// only the fields below, and a jump that loops on itself would never be reached by firmware
// that finds no boot code, so the jump bytes are the conventional ones.
#include "securedisk/partition_image_builder.h"

#include <algorithm>
#include <cstring>

#include "crypto/byte_order.h"
#include "securedisk/fat_layout.h"

namespace zq5::securedisk {

namespace {

using crypto::put_le16;
using crypto::put_le32;

// Builds the few sectors that make an empty FAT volume in a small zeroed buffer instead of a whole
// image. lay_out() picks FAT12 or FAT32 from the size, fills the pieces at fixed buffer positions
// and records in regions_ where each belongs on the volume. region() then hands out one piece at a
// time with its target sector, so lay_out() must have succeeded first. The rest of the FATs and of
// the root is not produced here and has to be zero on the target already.
void signature(std::uint8_t* sector) {
  sector[ondisk::signature_offset] = ondisk::signature_first;
  sector[ondisk::signature_offset + 1] = ondisk::signature_second;
}

// Buffer sectors of each piece.
constexpr std::uint32_t kMbr = 0;
constexpr std::uint32_t kBoot = 1;        // 3 sectors
constexpr std::uint32_t kFat1 = 4;        // 3 sectors
constexpr std::uint32_t kFat2 = 7;        // 3 sectors
constexpr std::uint32_t kRoot = 10;       // 2 sectors
constexpr std::uint32_t kBackup = 12;     // 3 sectors
constexpr std::uint32_t kAlternate = 15;  // 3 sectors

}  // namespace

void partition_image_builder::fill_root_head(std::uint8_t* root, const char* label) {
  // Without a label the root stays zero, which reads as an empty directory.
  if (label == nullptr) return;
  // Spaces go in first because a FAT name has no terminator: a short label keeps its padding, and
  // a long one is cut at the field's length.
  std::memset(root + ondisk::entry_name, ' ', ondisk::entry_name_length);
  for (std::size_t i = 0; i < ondisk::entry_name_length && label[i] != 0; ++i)
    root[ondisk::entry_name + i] = static_cast<std::uint8_t>(label[i]);
  root[ondisk::entry_attributes] = ondisk::attr_volume_label;
}

int partition_image_builder::lay_out(int layout_request, int fat_request,
                                     std::uint32_t volume_sectors, const char* label) {
  // The old layout is dropped before the size check, so after a refused size region() fails
  // instead of handing out the previous volume's sectors.
  image_.reset();
  region_count_ = 0;
  fat_size_ = 0;
  cluster_sectors_ = 0;
  // The geometry follows the size: FAT12 formulas only hold below 4200 sectors, and the FAT32
  // layout is the only one with a partition table.
  (void)layout_request;
  (void)fat_request;
  if (volume_sectors < min_volume_sectors) return 1;
  const std::uint32_t v = volume_sectors;
  image_ = std::make_unique<std::uint8_t[]>(std::size_t{buffer_sectors} * sector_size);
  std::memset(image_.get(), 0, std::size_t{buffer_sectors} * sector_size);

  if (v < 4200) {
    layout_ = layout_plain;
    fat_code_ = fat_code_fat12;
    before_boot_ = 0;
    boot_sectors_ = 1;
    // The cluster size becomes the first power of two above this ratio: v = 4084 gives ratio 0 and
    // 1 sector per cluster, v = 4199 gives ratio 1 and 2 sectors.
    const std::uint32_t ratio = v / 4085;
    std::uint32_t spc = 1;
    while (spc <= ratio && spc < 128) spc <<= 1;
    cluster_sectors_ = spc;
    // The boot sector and 32 root sectors come off, then both divisions round up. A sector holds
    // 341 whole 12-bit entries, so v = 4000 with 1 sector per cluster gives 3967 clusters and 12
    // FAT sectors.
    fat_size_ = ((v - 1 - 32 + spc - 1) / spc + 340) / 341;
    std::uint8_t* bs = sector(kBoot);
    static constexpr std::uint8_t jump[] = {0xEB, 0x3E, 0x90};
    std::memcpy(bs + ondisk::boot_jump, jump, sizeof jump);
    std::copy_n("\x40SWIN4.1", 8, bs + ondisk::boot_oem_name);
    put_le16(sector_size, bs + ondisk::bpb_bytes_per_sector);
    bs[ondisk::bpb_sectors_per_cluster] = static_cast<std::uint8_t>(spc);
    put_le16(1, bs + ondisk::bpb_reserved_sectors);
    bs[ondisk::bpb_fat_count] = 2;
    // 512 entries of 32 bytes fill the 32 root sectors that the FAT size above allows for; change
    // both together.
    put_le16(512, bs + ondisk::bpb_root_entries);
    // v is below 4200 here, so the 16-bit total holds it and the 32-bit total stays 0.
    put_le16(v, bs + ondisk::bpb_total_sectors_16);
    bs[ondisk::bpb_media] = ondisk::media_removable;
    put_le16(fat_size_, bs + ondisk::bpb_fat_sectors_16);
    put_le16(32, bs + ondisk::bpb_sectors_per_track);
    put_le16(32, bs + ondisk::bpb_heads);
    put_le32(0, bs + ondisk::bpb_hidden_sectors);
    put_le32(0, bs + ondisk::bpb_total_sectors_32);
    bs[ondisk::ext16_drive_number] = 0x00;
    bs[ondisk::ext16_drive_number + 1] = 1;
    bs[ondisk::ext16_boot_signature] = ondisk::extended_boot_signature;
    put_le32(0x12345678, bs + ondisk::ext16_volume_id);
    std::copy_n("NO NAME    FAT12   ", 19, bs + ondisk::ext16_volume_label);
    signature(bs);
    for (std::uint32_t f : {kFat1, kFat2}) {
      // Entries 0 and 1: the media byte 0xF0 with the high bits set, then an end mark.
      std::memset(sector(f), 0xFF, 3);
    }
    fill_root_head(sector(kRoot), label);
    region_count_ = 5;
    regions_[0] = {kBoot, 0, 1};
    // An empty placeholder that keeps the FATs and the root at indexes 2 to 4, as in the FAT32
    // layout. region() succeeds for it and copies nothing.
    regions_[1] = {kBoot, 0, 0};
    // Regions have to be written in index order on small volumes. With v = 64 the FAT size is 1,
    // so these 3 sectors at 1 run over the second FAT at 2 and the root at 3, which then replace
    // them.
    regions_[2] = {kFat1, 1, fat_head_sectors_};
    regions_[3] = {kFat2, 1 + fat_size_, fat_head_sectors_};
    regions_[4] = {kRoot, 1 + 2 * fat_size_, 2};
    return 0;
  }

  layout_ = layout_mbr;
  fat_code_ = fat_code_fat32;
  before_boot_ = 1;
  boot_sectors_ = 3;
  // The partition starts at sector 63, which the MBR entry, the hidden sectors and the region
  // starts below repeat. v is at least 4200 here, so the subtraction cannot wrap.
  const std::uint32_t n = v - 63;
  // Picks the smallest cluster size from 8 sectors up that keeps n / spc below 0x0FFFFFF0: n =
  // 0x80000000 gives ratio 8, which is not below 8, so clusters get 16 sectors.
  const std::uint32_t ratio = n / 0x0FFFFFF0;
  std::uint32_t spc = 128;
  for (std::uint32_t s : {8u, 16u, 32u, 64u}) {
    if (ratio < s) {
      spc = s;
      break;
    }
  }
  cluster_sectors_ = spc;
  // A sector holds 128 four-byte entries, rounded up: n = 100000 with 8 sectors per cluster gives
  // 12496 clusters and 98 FAT sectors.
  fat_size_ = ((n - 32) / spc + 127) / 128;

  std::uint8_t* mbr = sector(kMbr);
  std::uint8_t* e = mbr + ondisk::mbr_table;
  static constexpr std::uint8_t chs_first[] = {0x01, 0x01, 0x00};
  static constexpr std::uint8_t chs_last[] = {0x00, 0x3F, 0xFF};
  e[ondisk::mbr_boot_flag] = 0x80;
  std::memcpy(e + ondisk::mbr_chs_first, chs_first, sizeof chs_first);
  e[ondisk::mbr_type] = fat_code_fat32;
  std::memcpy(e + ondisk::mbr_chs_last, chs_last, sizeof chs_last);
  put_le32(63, e + ondisk::mbr_first_sector);
  put_le32(n, e + ondisk::mbr_sector_count);
  signature(mbr);

  std::uint8_t* bs = sector(kBoot);
  static constexpr std::uint8_t jump[] = {0xEB, 0x58, 0x90};
  std::memcpy(bs + ondisk::boot_jump, jump, sizeof jump);
  std::copy_n("MSWIN4.1", 8, bs + ondisk::boot_oem_name);
  put_le16(sector_size, bs + ondisk::bpb_bytes_per_sector);
  bs[ondisk::bpb_sectors_per_cluster] = static_cast<std::uint8_t>(spc);
  put_le16(32, bs + ondisk::bpb_reserved_sectors);
  bs[ondisk::bpb_fat_count] = 2;
  put_le16(0, bs + ondisk::bpb_root_entries);
  put_le16(0, bs + ondisk::bpb_total_sectors_16);
  bs[ondisk::bpb_media] = ondisk::media_fixed;
  put_le16(0, bs + ondisk::bpb_fat_sectors_16);
  put_le16(63, bs + ondisk::bpb_sectors_per_track);
  put_le16(255, bs + ondisk::bpb_heads);
  put_le32(63, bs + ondisk::bpb_hidden_sectors);
  put_le32(n, bs + ondisk::bpb_total_sectors_32);
  put_le32(fat_size_, bs + ondisk::ext32_fat_sectors);
  put_le16(0, bs + ondisk::ext32_flags);
  put_le16(0, bs + ondisk::ext32_version);
  put_le32(ondisk::first_data_cluster, bs + ondisk::ext32_root_cluster);
  put_le16(1, bs + ondisk::ext32_fsinfo_sector);
  // Has to agree with regions_[5], which places the backup at 63 + 6.
  put_le16(6, bs + ondisk::ext32_backup_boot_sector);
  bs[ondisk::ext32_drive_number] = 0x80;
  bs[ondisk::ext32_boot_signature] = ondisk::extended_boot_signature;
  put_le32(0x170E3863, bs + ondisk::ext32_volume_id);
  std::copy_n("NO NAME    FAT32   ", 19, bs + ondisk::ext32_volume_label);
  signature(bs);

  std::uint8_t* fsinfo = sector(kBoot + 1);
  put_le32(ondisk::fsinfo_lead_value, fsinfo + ondisk::fsinfo_lead);
  put_le32(ondisk::fsinfo_struct_value, fsinfo + ondisk::fsinfo_struct);
  // The free count is left unknown: only the first sectors of each FAT are written here, so a
  // host recounts rather than trusting a figure the rest of the FAT may contradict.
  put_le32(ondisk::fsinfo_unknown, fsinfo + ondisk::fsinfo_free_count);
  // Cluster 2 is taken by the root, so the search for free clusters starts at 3.
  put_le32(3, fsinfo + ondisk::fsinfo_next_free);
  signature(fsinfo);
  signature(sector(kBoot + 2));

  for (std::uint32_t f : {kFat1, kFat2}) {
    put_le32(0x0FFFFF00u | ondisk::media_fixed, sector(f));
    put_le32(ondisk::fat32_end, sector(f) + 4);
    put_le32(ondisk::fat32_end, sector(f) + 8);  // cluster 2: the root directory
  }
  fill_root_head(sector(kRoot), label);

  // Copied only now, when the boot sector, FSInfo and signatures are complete; a later change to
  // kBoot would not reach the copies.
  std::memcpy(sector(kBackup), sector(kBoot), std::size_t{3} * sector_size);
  std::memcpy(sector(kAlternate), sector(kBoot), std::size_t{3} * sector_size);
  // The alternate boot region lies at sector 32, 31 before the real one. Both fields shift by 31,
  // so either boot sector leads to the first FAT at sector 95: 63 + 32 or 32 + 63.
  put_le16(32 + 31, sector(kAlternate) + ondisk::bpb_reserved_sectors);
  put_le32(63 - 31, sector(kAlternate) + ondisk::bpb_hidden_sectors);

  const std::uint32_t fat1 = 63 + 32;
  region_count_ = 7;
  regions_[0] = {kMbr, 0, 1};
  regions_[1] = {kBoot, 63, 3};
  regions_[2] = {kFat1, fat1, fat_head_sectors_};
  regions_[3] = {kFat2, fat1 + fat_size_, fat_head_sectors_};
  regions_[4] = {kRoot, fat1 + 2 * fat_size_, 2};
  regions_[5] = {kBackup, 63 + 6, 3};
  regions_[6] = {kAlternate, 32, 3};
  return 0;
}

int partition_image_builder::region(int i, std::uint8_t* buffer, std::uint32_t& start,
                                    std::uint32_t& count) const {
  // On failure start and count keep whatever the caller had in them.
  if (!image_ || i < 0 || i >= region_count_ || buffer == nullptr) return 1;
  const region_place& r = regions_[i];
  start = r.start;
  count = r.count;
  if (r.count != 0) {
    std::memcpy(buffer, image_.get() + std::size_t{r.buffer_sector} * sector_size,
                std::size_t{r.count} * sector_size);
  }
  return 0;
}

}  // namespace zq5::securedisk

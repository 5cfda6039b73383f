// SPDX-License-Identifier: Apache-2.0
// Partition image builder. The templates carry no boot code: the MBR and boot sectors hold
// only the fields below, and a jump that loops on itself would never be reached by firmware
// that finds no boot code, so the jump bytes are the conventional ones.
#include "securedisk/partition_image_builder.h"

#include <cstring>

namespace zq5::securedisk {

namespace {

void st16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void st32(std::uint8_t* p, std::uint32_t v) {
  st16(p, v);
  st16(p + 2, v >> 16);
}
void signature(std::uint8_t* sector) {
  sector[510] = 0x55;
  sector[511] = 0xAA;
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
  if (label == nullptr) return;
  std::memset(root, ' ', 11);
  for (std::size_t i = 0; i < 11 && label[i] != 0; ++i)
    root[i] = static_cast<std::uint8_t>(label[i]);
  root[11] = 0x08;
}

int partition_image_builder::lay_out(int layout_request, int fat_request,
                                     std::uint32_t volume_sectors, const char* label) {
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
  image_ = std::make_unique<std::uint8_t[]>(buffer_sectors * sector_size);
  std::memset(image_.get(), 0, buffer_sectors * sector_size);

  if (v < 4200) {
    layout_ = layout_plain;
    fat_code_ = fat_code_fat12;
    before_boot_ = 0;
    boot_sectors_ = 1;
    const std::uint32_t ratio = v / 4085;
    std::uint32_t spc = 1;
    while (spc <= ratio && spc < 128) spc <<= 1;
    cluster_sectors_ = spc;
    fat_size_ = ((v - 1 - 32 + spc - 1) / spc + 340) / 341;
    std::uint8_t* bs = sector(kBoot);
    bs[0] = 0xEB;
    bs[1] = 0x3E;
    bs[2] = 0x90;
    std::memcpy(bs + 3, "\x40SWIN4.1", 8);
    st16(bs + 11, sector_size);
    bs[13] = static_cast<std::uint8_t>(spc);
    st16(bs + 14, 1);
    bs[16] = 2;
    st16(bs + 17, 512);
    st16(bs + 19, v);
    bs[21] = 0xF0;
    st16(bs + 22, fat_size_);
    st16(bs + 24, 32);
    st16(bs + 26, 32);
    st32(bs + 28, 0);
    st32(bs + 32, 0);
    bs[36] = 0x00;
    bs[37] = 1;
    bs[38] = 0x29;
    st32(bs + 39, 0x12345678);
    std::memcpy(bs + 43, "NO NAME    FAT12   ", 19);
    signature(bs);
    for (std::uint32_t f : {kFat1, kFat2}) {
      std::memset(sector(f), 0xFF, 3);
    }
    fill_root_head(sector(kRoot), label);
    region_count_ = 5;
    regions_[0] = {kBoot, 0, 1};
    regions_[1] = {kBoot, 0, 0};
    regions_[2] = {kFat1, 1, fat_head_sectors_};
    regions_[3] = {kFat2, 1 + fat_size_, fat_head_sectors_};
    regions_[4] = {kRoot, 1 + 2 * fat_size_, 2};
    return 0;
  }

  layout_ = layout_mbr;
  fat_code_ = fat_code_fat32;
  before_boot_ = 1;
  boot_sectors_ = 3;
  const std::uint32_t n = v - 63;
  const std::uint32_t ratio = n / 0x0FFFFFF0;
  std::uint32_t spc = 128;
  for (std::uint32_t s : {8u, 16u, 32u, 64u}) {
    if (ratio < s) {
      spc = s;
      break;
    }
  }
  cluster_sectors_ = spc;
  fat_size_ = ((n - 32) / spc + 127) / 128;

  std::uint8_t* mbr = sector(kMbr);
  std::uint8_t* e = mbr + 446;
  e[0] = 0x80;
  e[1] = 0x01;
  e[2] = 0x01;
  e[3] = 0x00;
  e[4] = 0x0B;
  e[5] = 0x00;
  e[6] = 0x3F;
  e[7] = 0xFF;
  st32(e + 8, 63);
  st32(e + 12, n);
  signature(mbr);

  std::uint8_t* bs = sector(kBoot);
  bs[0] = 0xEB;
  bs[1] = 0x58;
  bs[2] = 0x90;
  std::memcpy(bs + 3, "MSWIN4.1", 8);
  st16(bs + 11, sector_size);
  bs[13] = static_cast<std::uint8_t>(spc);
  st16(bs + 14, 32);
  bs[16] = 2;
  st16(bs + 17, 0);
  st16(bs + 19, 0);
  bs[21] = 0xF8;
  st16(bs + 22, 0);
  st16(bs + 24, 63);
  st16(bs + 26, 255);
  st32(bs + 28, 63);
  st32(bs + 32, n);
  st32(bs + 36, fat_size_);
  st16(bs + 40, 0);
  st16(bs + 42, 0);
  st32(bs + 44, 2);
  st16(bs + 48, 1);
  st16(bs + 50, 6);
  bs[64] = 0x80;
  bs[66] = 0x29;
  st32(bs + 67, 0x170E3863);
  std::memcpy(bs + 71, "NO NAME    FAT32   ", 19);
  signature(bs);

  std::uint8_t* fsinfo = sector(kBoot + 1);
  st32(fsinfo, 0x41615252);
  st32(fsinfo + 484, 0x61417272);
  // The free count is left unknown: only the first sectors of each FAT are written here, so a
  // host recounts rather than trusting a figure the rest of the FAT may contradict.
  st32(fsinfo + 488, 0xFFFFFFFF);
  st32(fsinfo + 492, 3);
  signature(fsinfo);
  signature(sector(kBoot + 2));

  for (std::uint32_t f : {kFat1, kFat2}) {
    st32(sector(f), 0x0FFFFFF8);
    st32(sector(f) + 4, 0x0FFFFFFF);
    st32(sector(f) + 8, 0x0FFFFFFF);
  }
  fill_root_head(sector(kRoot), label);

  std::memcpy(sector(kBackup), sector(kBoot), 3 * sector_size);
  std::memcpy(sector(kAlternate), sector(kBoot), 3 * sector_size);
  st16(sector(kAlternate) + 14, 32 + 31);
  st32(sector(kAlternate) + 28, 63 - 31);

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
  if (!image_ || i < 0 || i >= region_count_ || buffer == nullptr) return 1;
  const region_place& r = regions_[i];
  start = r.start;
  count = r.count;
  if (r.count != 0) {
    std::memcpy(buffer, image_.get() + r.buffer_sector * sector_size, r.count * sector_size);
  }
  return 0;
}

}  // namespace zq5::securedisk

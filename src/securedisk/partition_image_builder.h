// SPDX-License-Identifier: Apache-2.0
// FSCDiskImage: the sector ranges that make an empty FAT volume on a freshly cleared token
// partition (MBR, boot region, FAT heads, root directory head), in 512-byte sectors.
#pragma once

#include <cstdint>
#include <memory>

namespace zq5::securedisk {

class partition_image_builder {
 public:
  static constexpr std::uint32_t sector_size = 512;
  static constexpr std::uint32_t buffer_sectors = 25;
  static constexpr std::uint32_t region_buffer_size = 65536;
  // Smallest volume laid out: the FAT12 formulas need room for the system area and data.
  static constexpr std::uint32_t min_volume_sectors = 64;

  enum layout_kind : int { layout_plain = 0, layout_mbr = 2 };
  enum fat_code : int { fat_code_fat12 = 255, fat_code_fat32 = 11 };

  partition_image_builder() = default;
  virtual ~partition_image_builder() = default;
  partition_image_builder(const partition_image_builder&) = delete;
  partition_image_builder& operator=(const partition_image_builder&) = delete;

  // Lays out a volume of volume_sectors with an optional label; the geometry follows the size
  // (FAT12 without MBR below 4200 sectors, FAT32 behind an MBR otherwise). 0 on success, 1 for
  // a volume below min_volume_sectors.
  int lay_out(int layout_request, int fat_request, std::uint32_t volume_sectors, const char* label);
  int region_count() const { return region_count_; }
  // Copies region i into buffer (at least region_buffer_size bytes) and reports where it goes,
  // in sectors from the start of the partition. 0 on success, 1 for an unknown region.
  int region(int i, std::uint8_t* buffer, std::uint32_t& start, std::uint32_t& count) const;

  int layout() const { return layout_; }
  int fat_type_code() const { return fat_code_; }
  std::uint32_t fat_sectors() const { return fat_size_; }
  std::uint32_t sectors_per_cluster() const { return cluster_sectors_; }

 private:
  struct region_place {
    std::uint32_t buffer_sector;  // where its bytes sit in the image buffer
    std::uint32_t start;
    std::uint32_t count;
  };
  std::uint8_t* sector(std::uint32_t i) { return image_.get() + std::size_t{i} * sector_size; }
  void fill_root_head(std::uint8_t* root, const char* label);

  int layout_ = layout_mbr;
  int fat_code_ = fat_code_fat32;
  std::unique_ptr<std::uint8_t[]> image_;
  int region_count_ = 0;
  region_place regions_[7] = {};
  std::uint32_t before_boot_ = 1;
  std::uint32_t boot_sectors_ = 3;
  std::uint32_t fat_head_sectors_ = 3;
  std::uint32_t fat_size_ = 0;
  std::uint32_t cluster_sectors_ = 0;
};

using FSCDiskImage = partition_image_builder;

}  // namespace zq5::securedisk

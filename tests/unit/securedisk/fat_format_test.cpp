// SPDX-License-Identifier: Apache-2.0
// The formatter: geometry, FAT types at the cluster-count limits for every sector size, refusals,
// disk requests, and what fsck.fat and mtools make of the result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/byte_order.h"
#include "format_check_support.h"
#include "securedisk/fat_layout.h"

namespace zq5::securedisk::testing {
namespace {

using crypto::get_le16;
using crypto::get_le32;

constexpr std::uint32_t kMaxRequestBytes = 64 * 1024;

// Every request within the disk layer's limits, and no more of them than whole 64 KiB runs of
// the written sectors need (one partial run each for the FAT and root, the reserved area and
// the MBR).
void expect_large_requests(const sparse_disk& disk) {
  const std::uint32_t per_request =
      std::min<std::uint32_t>(255, kMaxRequestBytes / disk.sector_size());
  std::uint64_t sectors = 0;
  for (const auto& w : disk.writes) {
    EXPECT_LE(w.count, per_request) << "request at " << w.first;
    sectors += w.count;
  }
  EXPECT_LE(disk.writes.size(), sectors / per_request + 3);
}

// What an independent tool makes of a fresh volume: fsck.fat finds it clean with the type and
// cluster count we wrote, and mtools stores a file of a few clusters that fsck.fat then accepts
// and that reads back unchanged (a wrong idea of the FAT width would corrupt the FAT).
void expect_tools_agree(sparse_disk& disk, std::uint32_t start, int bits, std::uint32_t clusters) {
  if (!have_fat_tools()) return;
  temp_dir tmp;
  const std::string image = tmp.file("volume.img");
  disk.save(image, start);
  const fsck_view before = run_fsck(image);
  EXPECT_EQ(before.status, 0) << before.output;
  EXPECT_EQ(before.entry_bits, bits) << before.output;
  EXPECT_EQ(before.clusters, clusters) << before.output;
  const command_result info = run_command("minfo -i " + image + " ::");
  EXPECT_EQ(info.status, 0) << info.output;

  const raw_volume v(disk, start);
  const std::vector<std::uint8_t> data = pattern(v.cluster_bytes() * 5 / 2, clusters);
  write_host_file(tmp.file("in.bin"), data);
  const command_result put =
      run_command("mcopy -i " + image + " " + tmp.file("in.bin") + " ::/DATA.BIN");
  ASSERT_EQ(put.status, 0) << put.output;
  const fsck_view after = run_fsck(image);
  EXPECT_EQ(after.status, 0) << after.output;
  const command_result get =
      run_command("mcopy -n -i " + image + " ::/DATA.BIN " + tmp.file("out.bin"));
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(read_host_file(tmp.file("out.bin")), data);
}

TEST(fat_format, mbr_volume_with_automatic_clusters) {
  sparse_disk disk(2097152, 512);
  bound_disk bind(disk);
  ASSERT_EQ(fat_make_fs(0, 0, 0), fat_ok);

  const std::uint8_t* mbr = disk.sector(0);
  const std::uint8_t* entry = mbr + ondisk::mbr_table;
  EXPECT_EQ(entry[ondisk::mbr_type], ondisk::partition_fat16);
  EXPECT_EQ(get_le32(entry + ondisk::mbr_first_sector), 63u);
  EXPECT_EQ(get_le32(entry + ondisk::mbr_sector_count), 2097089u);
  EXPECT_EQ(mbr[ondisk::signature_offset], ondisk::signature_first);
  EXPECT_EQ(mbr[ondisk::signature_offset + 1], ondisk::signature_second);

  raw_volume v(disk, 63);
  EXPECT_EQ(v.cluster_sectors, 64u);
  EXPECT_EQ(v.fats, 1u);
  EXPECT_EQ(v.fat_sectors, 129u);
  EXPECT_EQ(v.root_entries * ondisk::entry_size / 512, 32u);
  EXPECT_EQ(v.clusters, 32764u);
  EXPECT_EQ(v.bits, 16u);
  const std::uint8_t* bs = disk.sector(63);
  EXPECT_EQ(bs[ondisk::bpb_media], ondisk::media_fixed);
  EXPECT_EQ(get_le32(bs + ondisk::bpb_hidden_sectors), 63u);
  EXPECT_EQ(get_le32(bs + ondisk::ext16_volume_id), fat_fixed_time);
  // Entries 0 and 1 carry the media byte and end marks; the rest of the FAT is free.
  EXPECT_EQ(v.fat_get(0), 0xFFF8u);
  EXPECT_EQ(v.fat_get(1), 0xFFFFu);
  EXPECT_EQ(v.fat_get(2), 0u);

  expect_large_requests(disk);
  EXPECT_EQ(disk.writes.size(), 4u);  // FAT and root in two, boot sector, MBR

  fat_check_report report;
  EXPECT_EQ(fat_check(0, false, report), fat_ok);
  EXPECT_FALSE(report.damaged());
  EXPECT_EQ(report.free_clusters, 32764u);
  expect_tools_agree(disk, 63, 16, 32764);
}

// Volumes at and around the cluster-count limits of each type, for every sector size: a count
// the type chosen cannot carry is refused, and whatever is written, fsck.fat and mtools read as
// the type we wrote.
TEST(fat_format, types_at_the_cluster_limits) {
  struct limit_case {
    std::uint16_t sector_size;
    std::uint32_t cluster_bytes;
    std::uint32_t sectors;
    fat_result result;
    int bits;
    std::uint32_t clusters;
    std::uint32_t erase_block;
  };
  constexpr fat_result ok = fat_ok;
  constexpr fat_result refused = fat_mkfs_aborted;
  const limit_case cases[] = {
      {512, 32768, 261421, ok, 12, 4084, 1},
      {512, 512, 4135, ok, 16, 4085, 1},
      {512, 512, 4134, refused, 0, 0, 1},
      {512, 32768, 261421 + 64, refused, 0, 0, 1},
      {512, 512, 66074, ok, 32, 65525, 1},
      {512, 512, 66073, refused, 0, 0, 1},
      {1024, 32768, 130711, ok, 12, 4084, 1},
      {1024, 1024, 4111, ok, 16, 4085, 1},
      {1024, 1024, 4110, refused, 0, 0, 1},
      {1024, 1024, 65815, ok, 32, 65525, 1},
      {1024, 1024, 65814, refused, 0, 0, 1},
      {2048, 32768, 65356, ok, 12, 4084, 1},
      {2048, 2048, 4099, ok, 16, 4085, 1},
      {2048, 2048, 4098, refused, 0, 0, 1},
      {2048, 262144, 8387145, ok, 16, 65524, 1},
      {2048, 262144, 8387145 + 128, refused, 0, 0, 1},
      {2048, 2048, 65686, ok, 32, 65525, 1},
      {2048, 2048, 65685, refused, 0, 0, 1},
      {4096, 32768, 32679, ok, 12, 4084, 1},
      {4096, 4096, 4092, ok, 16, 4085, 1},
      {4096, 4096, 4091, refused, 0, 0, 1},
      {4096, 262144, 4193573, ok, 16, 65524, 1},
      {4096, 262144, 4193573 + 64, refused, 0, 0, 1},
      {4096, 4096, 65622, ok, 32, 65525, 1},
      {4096, 4096, 65621, refused, 0, 0, 1},
      // Cluster 2 on an erase-block boundary: the padding widens the FAT or the reserved area.
      {512, 512, 8400, ok, 16, 0, 8},
      {512, 512, 70000, ok, 32, 0, 64},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sector_size << "-byte sectors, " << c.sectors
                                      << " sectors, clusters of " << c.cluster_bytes);
    sparse_disk disk(c.sectors, c.sector_size, c.erase_block);
    bound_disk bind(disk);
    ASSERT_EQ(fat_make_fs(0, 1, c.cluster_bytes), c.result);
    if (c.result != fat_ok) {
      EXPECT_TRUE(disk.writes.empty());
      continue;
    }
    raw_volume v(disk, 0);
    EXPECT_EQ(v.bits, static_cast<std::uint32_t>(c.bits));
    if (c.clusters != 0) {
      EXPECT_EQ(v.clusters, c.clusters);
    }
    EXPECT_EQ(v.data_start % c.erase_block, 0u);
    EXPECT_EQ(disk.sector(0)[ondisk::bpb_media], ondisk::media_removable);
    expect_large_requests(disk);
    if (c.bits == 32) {
      // The backup boot sector matches; FSInfo counts every cluster but the root's.
      EXPECT_EQ(std::memcmp(disk.sector(0), disk.sector(6), c.sector_size), 0);
      EXPECT_EQ(get_le32(disk.sector(v.fsinfo) + ondisk::fsinfo_free_count), v.clusters - 1);
      EXPECT_EQ(v.fat_get(v.root_cluster), ondisk::fat32_end);
    }
    fat_check_report report;
    EXPECT_EQ(fat_check(0, false, report), fat_ok);
    EXPECT_FALSE(report.damaged());
    EXPECT_EQ(report.free_clusters, v.clusters - (c.bits == 32 ? 1 : 0));
    expect_tools_agree(disk, 0, c.bits, v.clusters);
  }
}

TEST(fat_format, into_the_partition_named_by_the_drive_table) {
  sparse_disk disk(100000, 512);
  std::uint8_t* mbr = disk.sector(0);
  for (std::uint32_t i = 0; i < ondisk::mbr_table; ++i) mbr[i] = static_cast<std::uint8_t>(i);
  std::uint8_t* first = mbr + ondisk::mbr_table;
  first[ondisk::mbr_type] = 0x0B;
  crypto::put_le32(2048, first + ondisk::mbr_first_sector);
  crypto::put_le32(90000, first + ondisk::mbr_sector_count);
  std::uint8_t* second = first + ondisk::mbr_entry_size;
  second[ondisk::mbr_type] = 0x83;
  crypto::put_le32(92048, second + ondisk::mbr_first_sector);
  crypto::put_le32(7952, second + ondisk::mbr_sector_count);
  mbr[ondisk::signature_offset] = ondisk::signature_first;
  mbr[ondisk::signature_offset + 1] = ondisk::signature_second;
  std::vector<std::uint8_t> expected(mbr, mbr + 512);

  bound_disk bind(disk, 3);
  ASSERT_EQ(fat_make_fs(3, 0, 0), fat_ok);
  // Only the entry's type changes: 90000 sectors in clusters of 16 KiB make FAT12.
  expected[ondisk::mbr_table + ondisk::mbr_type] = ondisk::partition_fat12;
  EXPECT_EQ(std::vector<std::uint8_t>(disk.sector(0), disk.sector(0) + 512), expected);
  raw_volume v(disk, 2048);
  EXPECT_EQ(v.total, 90000u);
  EXPECT_EQ(v.bits, 12u);
  EXPECT_EQ(get_le32(disk.sector(2048) + ondisk::bpb_hidden_sectors), 2048u);
  EXPECT_EQ(disk.sector(2048)[ondisk::bpb_media], ondisk::media_fixed);

  fat_check_report report;
  EXPECT_EQ(fat_check(3, false, report), fat_ok);
  EXPECT_FALSE(report.damaged());
  expect_tools_agree(disk, 2048, 12, v.clusters);
}

TEST(fat_format, refusals_leave_the_disk_untouched) {
  struct refusal_case {
    const char* what;
    int drive;
    int rule;
    std::uint32_t cluster_bytes;
    std::uint32_t sectors;
    bool protect;
    bool register_volume;
    fat_result result;
  };
  const refusal_case cases[] = {
      {"drive number beyond the table", 4, 0, 0, 4096, false, true, fat_invalid_drive},
      {"negative drive number", -1, 0, 0, 4096, false, true, fat_invalid_drive},
      {"unknown partition rule", 0, 2, 0, 4096, false, true, fat_invalid_parameter},
      {"cluster size not a power of two", 0, 0, 3000, 4096, false, true, fat_invalid_parameter},
      {"no volume object", 0, 0, 0, 4096, false, false, fat_not_enabled},
      {"drive without a disk", 1, 0, 0, 4096, false, true, fat_not_ready},
      {"write-protected disk", 0, 0, 0, 4096, true, true, fat_write_protected},
      {"disk below 128 sectors", 0, 1, 0, 127, false, true, fat_mkfs_aborted},
      {"no room for a cluster", 0, 1, 65536, 128, false, true, fat_mkfs_aborted},
      {"partition without an MBR", 3, 0, 0, 4096, false, true, fat_mkfs_aborted},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    sparse_disk disk(c.sectors, 512);
    disk.write_protected = c.protect;
    fat_volume diskless;  // outlives the binding, which unregisters it
    bound_disk bind(disk, c.drive == 3 ? 3 : 0);
    if (c.drive == 1) {
      ASSERT_EQ(fat_register_volume(1, &diskless), fat_ok);
    }
    if (!c.register_volume) {
      ASSERT_EQ(fat_register_volume(0, nullptr), fat_ok);
    }
    EXPECT_EQ(fat_make_fs(c.drive, c.rule, c.cluster_bytes), c.result);
    EXPECT_TRUE(disk.writes.empty());
  }
}

TEST(fat_format, partition_entries_that_cannot_hold_a_volume) {
  struct entry_case {
    const char* what;
    std::uint8_t type;
    std::uint32_t first;
    std::uint32_t count;
  };
  const entry_case cases[] = {
      {"empty entry", 0, 2048, 8000},
      {"no sectors", 0x06, 2048, 0},
      {"starts past the disk", 0x06, 20000, 100},
      {"ends past the disk", 0x06, 2048, 9000},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.what);
    sparse_disk disk(10000, 512);
    std::uint8_t* mbr = disk.sector(0);
    mbr[ondisk::mbr_table + ondisk::mbr_type] = c.type;
    crypto::put_le32(c.first, mbr + ondisk::mbr_table + ondisk::mbr_first_sector);
    crypto::put_le32(c.count, mbr + ondisk::mbr_table + ondisk::mbr_sector_count);
    mbr[ondisk::signature_offset] = ondisk::signature_first;
    mbr[ondisk::signature_offset + 1] = ondisk::signature_second;
    bound_disk bind(disk, 3);
    EXPECT_EQ(fat_make_fs(3, 0, 0), fat_mkfs_aborted);
    EXPECT_TRUE(disk.writes.empty());
  }
}

TEST(fat_format, unmounts_the_volume) {
  sparse_disk disk(8400, 512);
  bound_disk bind(disk);
  ASSERT_EQ(fat_make_fs(0, 1, 512), fat_ok);
  fat_check_report report;
  ASSERT_EQ(fat_check(0, false, report), fat_ok);
  EXPECT_NE(bind.volume->mount_id, 0);
  ASSERT_EQ(fat_make_fs(0, 1, 1024), fat_ok);
  EXPECT_EQ(bind.volume->mount_id, 0);
  EXPECT_EQ(bind.volume->geometry().type, fat_unmounted);
  // The next operation mounts the new layout.
  ASSERT_EQ(fat_check(0, false, report), fat_ok);
  EXPECT_EQ(bind.volume->geometry().cluster_sectors, 2u);
}

}  // namespace
}  // namespace zq5::securedisk::testing

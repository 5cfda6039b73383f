// SPDX-License-Identifier: Apache-2.0
// The partition image builder: geometry, regions, and what independent tools make of them.
#include "securedisk/partition_image_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fat_test_support.h"

namespace zq5::securedisk::testing {
namespace {

// Lays out FAT partition images of several sizes and checks them in two ways: field by field in
// the region bytes, and by writing them to a file for outside tools and the project's own FAT
// engine. A layout is made first with lay_out; its regions are then fetched by index, each with a
// start sector and a sector count. Volumes of 4200 sectors or more come out as seven-region FAT32
// behind an MBR, while smaller ones fall back to five-region FAT12 starting at sector 0.
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// The top byte is widened before the shift because shifting a value of 0x80 or more left by 24
// does not fit in an int.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
         static_cast<std::uint32_t>(p[3]) << 24;
}

struct placed_region {
  std::uint32_t start;
  std::uint32_t count;
  std::vector<std::uint8_t> bytes;
};

// One buffer serves every region, so the bytes are copied out before the next call overwrites
// them. A region with a count of 0 becomes an empty vector but keeps its index.
std::vector<placed_region> regions_of(const FSCDiskImage& b) {
  std::vector<placed_region> out;
  std::vector<std::uint8_t> buf(FSCDiskImage::region_buffer_size);
  for (int i = 0; i < b.region_count(); ++i) {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(b.region(i, buf.data(), start, count), 0);
    out.push_back(
        {start, count, std::vector<std::uint8_t>(buf.begin(), buf.begin() + count * 512)});
  }
  return out;
}

TEST(fat_image_builder, geometry_examples) {
  struct geometry_case {
    std::uint32_t v;
    int fat_code;
    int regions;
    std::uint32_t spc;
    std::uint32_t fat_size;
    std::uint32_t starts[7];
  };
  // For 4200 sectors, (4200 - 63 - 32) / 8 is 513 clusters, and (513 + 127) / 128 rounds up to a
  // FAT of 5 sectors. The FATs then start at 95 and 100, and the root directory at 105. One sector
  // less gives FAT12, although FAT32 is requested in each case.
  const geometry_case cases[] = {
      {131072, 11, 7, 8, 128, {0, 63, 95, 223, 351, 69, 32}},
      {4200, 11, 7, 8, 5, {0, 63, 95, 100, 105, 69, 32}},
      {4199, 255, 5, 2, 7, {0, 0, 1, 8, 15}},
      {2000, 255, 5, 1, 6, {0, 0, 1, 7, 13}},
      {0x500000, 11, 7, 8, ((0x500000 - 63 - 32) / 8 + 127) / 128, {0, 63, 95, 0, 0, 69, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    FSCDiskImage b;
    ASSERT_EQ(b.lay_out(FSCDiskImage::layout_mbr, FSCDiskImage::fat_code_fat32, c.v, nullptr), 0);
    EXPECT_EQ(b.fat_type_code(), c.fat_code);
    EXPECT_EQ(b.region_count(), c.regions);
    EXPECT_EQ(b.sectors_per_cluster(), c.spc);
    EXPECT_EQ(b.fat_sectors(), c.fat_size);
    const auto regions = regions_of(b);
    for (int i = 0; i < c.regions; ++i) {
      // From index 3 on, a 0 in the table means the start is not checked; in the first three
      // entries it is a real sector number.
      if (c.starts[i] != 0 || i < 3) {
        EXPECT_EQ(regions[static_cast<std::size_t>(i)].start, c.starts[i]) << i;
      }
    }
    // With an MBR in region 0 the boot sector moves to region 1; without one it is region 0
    // itself.
    const std::uint8_t* bs = c.fat_code == 11 ? regions[1].bytes.data() : regions[0].bytes.data();
    EXPECT_EQ(bs[13], c.spc);
    if (c.fat_code == 11) {
      // The total counts from the partition's first sector, so the 63 sectors before it are left
      // out.
      EXPECT_EQ(le32(bs + 32), c.v - 63);
      EXPECT_EQ(le32(bs + 36), c.fat_size);
      EXPECT_EQ(std::memcmp(bs + 3, "MSWIN4.1", 8), 0);
      EXPECT_EQ(regions[5].bytes, regions[1].bytes);  // backup boot region
      // The alternate boot region at 32 describes the same FATs.
      const std::uint8_t* alt = regions[6].bytes.data();
      EXPECT_EQ(le16(alt + 14), 63);
      EXPECT_EQ(le32(alt + 28), 32u);
      // Both boot sectors must lead to the same first FAT: 32 + 63 reserved sectors and 63 + 32
      // both give sector 95.
      EXPECT_EQ(32u + le16(alt + 14), 63u + le16(bs + 14));
      const std::uint8_t* fat = regions[2].bytes.data();
      EXPECT_EQ(le32(fat), 0x0FFFFFF8u);
      EXPECT_EQ(le32(fat + 4), 0x0FFFFFFFu);
      // Entry 2 is the root directory, a chain of one cluster. That makes cluster 3 the next free
      // one, which the FSInfo hint at offset 492 has to agree with.
      EXPECT_EQ(le32(fat + 8), 0x0FFFFFFFu);
      EXPECT_EQ(regions[3].bytes, regions[2].bytes);
      const std::uint8_t* fsinfo = regions[1].bytes.data() + 512;
      EXPECT_EQ(le32(fsinfo), 0x41615252u);
      EXPECT_EQ(le32(fsinfo + 484), 0x61417272u);
      EXPECT_EQ(le32(fsinfo + 492), 3u);
      EXPECT_EQ(fsinfo[510], 0x55);
      EXPECT_EQ(regions[1].bytes[3 * 512 - 1], 0xAA);  // third boot sector
    } else {
      // FAT12 has no sectors in front of it, so the total is the whole volume, and it fits the
      // 16-bit field.
      EXPECT_EQ(le16(bs + 19), c.v);
      EXPECT_EQ(le16(bs + 22), c.fat_size);
      EXPECT_EQ(bs[21], 0xF0);
      // The FAT12 layout keeps an empty region at index 1, so its first FAT is at index 2 as in
      // the FAT32 layout.
      EXPECT_EQ(regions[1].count, 0u);
      EXPECT_EQ(std::memcmp(bs + 54, "FAT12   ", 8), 0);
      EXPECT_EQ(regions[2].bytes[0], 0xFF);
    }
  }
}

TEST(fat_image_builder, mbr_entry_and_labels) {
  FSCDiskImage b;
  ASSERT_EQ(b.lay_out(2, 11, 131072, "abc"), 0);
  auto regions = regions_of(b);
  // An active entry of type 0x0B. Its last eight bytes are little-endian: start 0x3F = 63, and
  // length 0x0001FFC1 = 131009, which is 131072 - 63.
  const std::uint8_t expected[16] = {0x80, 0x01, 0x01, 0x00, 0x0B, 0x00, 0x3F, 0xFF,
                                     0x3F, 0x00, 0x00, 0x00, 0xC1, 0xFF, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(regions[0].bytes.data() + 446, expected, 16), 0);
  for (int e = 1; e < 4; ++e) {
    for (int k = 0; k < 16; ++k) EXPECT_EQ(regions[0].bytes[446 + 16 * e + k], 0);
  }
  EXPECT_EQ(regions[0].bytes[510], 0x55);
  EXPECT_EQ(regions[0].bytes[511], 0xAA);
  // A short label is padded with spaces to the 11 bytes of a directory entry name, and its case is
  // kept.
  EXPECT_EQ(std::string(regions[4].bytes.begin(), regions[4].bytes.begin() + 11), "abc        ");
  EXPECT_EQ(regions[4].bytes[11], 0x08);
  ASSERT_EQ(b.lay_out(2, 11, 131072, "A label longer than eleven"), 0);
  regions = regions_of(b);
  EXPECT_EQ(std::string(regions[4].bytes.begin(), regions[4].bytes.begin() + 11), "A label lon");
  ASSERT_EQ(b.lay_out(2, 11, 131072, nullptr), 0);
  regions = regions_of(b);
  // The same object held a label a moment ago, so all zeros also show that nothing of the previous
  // layout is carried over.
  EXPECT_EQ(regions[4].bytes, std::vector<std::uint8_t>(1024, 0));
  ASSERT_EQ(b.lay_out(2, 11, 3000, nullptr), 0);
  EXPECT_EQ(b.region_count(), 5);
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> buf(FSCDiskImage::region_buffer_size);
  EXPECT_EQ(b.region(5, buf.data(), start, count), 1);
  EXPECT_EQ(b.lay_out(2, 11, FSCDiskImage::min_volume_sectors - 1, nullptr), 1);
  // A refused size also discards the earlier layout: the five regions of the 3000-sector volume
  // can no longer be fetched.
  EXPECT_EQ(b.region_count(), 0);
  EXPECT_EQ(b.region(0, buf.data(), start, count), 1);
  ASSERT_EQ(b.lay_out(2, 11, FSCDiskImage::min_volume_sectors, nullptr), 0);
}

// What fsck.fat and mtools say about each layout, and whether the engine can use it.
TEST(fat_image_builder, independent_tools_on_each_layout) {
  if (!have_tool("fsck.fat") || !have_tool("mdir")) GTEST_SKIP() << "dosfstools/mtools missing";
  temp_dir tmp;
  struct layout_case {
    std::uint32_t v;
    const char* label;
  };
  const layout_case cases[] = {{131072, "TOKEN"}, {4200, nullptr}, {4199, "small"},
                               {2000, nullptr},   {64, nullptr},   {600000, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    const bool fat32 = c.v >= 4200;
    // A sparse image file of the partition: zeros, then every region in order.
    const std::string path = tmp.file("builder.img");
    std::filesystem::remove(path);
    write_host_file(path, {});
    // Growing the file fills it with zeros, which stand for every sector that no region covers.
    std::filesystem::resize_file(path, std::uint64_t{c.v} * 512);
    {
      FSCDiskImage b;
      ASSERT_EQ(b.lay_out(2, 11, c.v, c.label), 0);
      // Opening for both input and output keeps the file's contents; output alone would truncate
      // it. The enclosing block closes the stream before the tools read the file.
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      for (const auto& r : regions_of(b)) {
        f.seekp(static_cast<std::streamoff>(r.start) * 512);
        f.write(reinterpret_cast<const char*>(r.bytes.data()),
                static_cast<std::streamsize>(r.bytes.size()));
      }
    }
    const std::uint32_t offset = fat32 ? 63 * 512 : 0;
    const std::string volume = tmp.file("builder.part");
    // fsck.fat is given a file that starts at the boot sector, so a FAT32 partition is first
    // copied out from byte 32256 = 63 * 512. Copying on each call lets the second check see what
    // the engine wrote.
    auto fsck_volume = [&] {
      if (offset == 0) return run_command("fsck.fat -n " + path);
      run_command("dd status=none conv=sparse bs=32256 skip=1 if=" + path + " of=" + volume);
      return run_command("fsck.fat -n " + volume);
    };
    const auto fsck = fsck_volume();
    const std::string img = offset ? path + "@@" + std::to_string(offset) : path;
    const auto mdir = run_command("mdir -i " + img + " ::/");
    std::printf("---- V=%u ----\nfsck.fat -n (status %d):\n%smdir (status %d):\n%s\n", c.v,
                fsck.status, fsck.output.c_str(), mdir.status, mdir.output.c_str());
    EXPECT_EQ(mdir.status, 0) << mdir.output;
    // A FAT32 boot sector is known by its own fields, so the engine takes every layout, the
    // small FAT32 ones (far fewer than 65525 clusters) included.
    {
      fat_reset_engine();
      disk_reset();
      ASSERT_EQ(disk_attach(0, std::make_unique<image_disk_driver>(path, 512, false)), 0);
      // The engine gets a raw pointer, so the volume has to stay alive until the reset at the end
      // of this block.
      auto vol = std::make_unique<fat_volume>();
      ASSERT_EQ(fat_register_volume(0, vol.get()), fat_ok);
      EXPECT_EQ(write_file("/Engine wrote this.txt", pattern(3000, c.v)), fat_ok);
      std::vector<std::uint8_t> back;
      EXPECT_EQ(read_file("/Engine wrote this.txt", back), fat_ok);
      EXPECT_EQ(back, pattern(3000, c.v));
      fat_reset_engine();
      disk_reset();
    }
    const auto fsck_after = fsck_volume();
    std::printf("fsck.fat -n after the engine wrote (status %d):\n%s\n", fsck_after.status,
                fsck_after.output.c_str());
    // fsck.fat reads the small FAT32 layouts as FAT32 too and finds one file more (it counts a
    // volume label as one); mtools types a volume by its cluster count only, so it can read
    // back just the others.
    auto files = [](const std::string& output) {
      std::smatch m;
      // Without a match this gives -1, and the comparison below still fails if both outputs lack
      // the count, since -1 is not -1 + 1.
      return std::regex_search(output, m, std::regex(R"((\d+) files,)")) ? std::stoi(m[1]) : -1;
    };
    EXPECT_EQ(files(fsck_after.output), files(fsck.output) + 1) << fsck_after.output;
    const std::uint32_t n = c.v - 63;
    // For the 64-sector volume n is 1 and n - 32 wraps, but the result is used only when fat32 is
    // true.
    const std::uint32_t fat_size = ((n - 32) / 8 + 127) / 128;
    // At 600000 sectors there are 74841 clusters, so mcopy is tried; at 131072 there are only
    // 16340, so the case ends here.
    if (fat32 && (n - 32 - 2 * fat_size) / 8 < 65525) continue;
    const auto out = tmp.file("out.bin");
    const auto cp = run_command("mcopy -n -i " + img + " '::/Engine wrote this.txt' " + out);
    EXPECT_EQ(cp.status, 0) << cp.output;
    EXPECT_EQ(read_host_file(out), pattern(3000, c.v));
  }
}

}  // namespace
}  // namespace zq5::securedisk::testing

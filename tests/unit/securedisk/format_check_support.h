// SPDX-License-Identifier: Apache-2.0
// Helpers for the formatter and checker tests: a sparse disk that records its write requests,
// saved to image files for fsck.fat and mtools, and a small raw editor for damaging volumes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "crypto/byte_order.h"
#include "fat_test_support.h"
#include "securedisk/disk.h"
#include "securedisk/fat_engine.h"
#include "securedisk/fat_layout.h"

namespace zq5::securedisk::testing {

// Sectors kept in a map (only those written), owned by the test; every write request is
// recorded.
class sparse_disk {
 public:
  struct request {
    std::uint32_t first;
    std::uint32_t count;
  };

  sparse_disk(std::uint32_t sector_count, std::uint16_t sector_size, std::uint32_t erase_block = 1)
      : count_(sector_count), size_(sector_size), erase_block_(erase_block) {}

  std::uint32_t sector_count() const { return count_; }
  std::uint16_t sector_size() const { return size_; }
  std::uint32_t erase_block() const { return erase_block_; }

  // A sector to read or change in place (zeros when never written).
  std::uint8_t* sector(std::uint32_t n) {
    auto& s = sectors_[n];
    if (s.empty()) s.assign(size_, 0);
    return s.data();
  }
  // The sectors holding anything but zeros: equal for two disks with the same bytes.
  std::map<std::uint32_t, std::vector<std::uint8_t>> contents() const {
    std::map<std::uint32_t, std::vector<std::uint8_t>> out;
    for (const auto& [n, bytes] : sectors_) {
      if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
        out.emplace(n, bytes);
      }
    }
    return out;
  }
  // Sectors [first, sector_count) as a sparse image file.
  void save(const std::string& path, std::uint32_t first = 0) const {
    std::filesystem::remove(path);
    write_host_file(path, {});
    std::filesystem::resize_file(path, std::uint64_t{count_ - first} * size_);
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [n, bytes] : sectors_) {
      if (n < first) continue;
      f.seekp(static_cast<std::streamoff>(std::uint64_t{n - first} * size_));
      f.write(reinterpret_cast<const char*>(bytes.data()), size_);
    }
  }

  std::vector<request> writes;
  bool write_protected = false;

 private:
  friend class sparse_disk_binding;
  std::uint32_t count_;
  std::uint16_t size_;
  std::uint32_t erase_block_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> sectors_;
};

class sparse_disk_binding final : public disk_driver {
 public:
  explicit sparse_disk_binding(sparse_disk& disk) : disk_(disk) {}
  int open(disk_geometry& g) override {
    g.sector_size = disk_.size_;
    g.sector_count = disk_.count_;
    g.erase_block = disk_.erase_block_;
    g.write_protected = disk_.write_protected;
    return 0;
  }
  int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) override {
    disk_.writes.push_back({sector, count});
    for (std::uint32_t i = 0; i < count; ++i) {
      disk_.sectors_[sector + i].assign(data + std::size_t{i} * disk_.size_,
                                        data + std::size_t{i + 1} * disk_.size_);
    }
    return 0;
  }
  int read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t* out = buffer + std::size_t{i} * disk_.size_;
      const auto it = disk_.sectors_.find(sector + i);
      if (it == disk_.sectors_.end()) {
        std::fill(out, out + disk_.size_, 0);
      } else {
        std::copy(it->second.begin(), it->second.end(), out);
      }
    }
    return 0;
  }
  const void* device() const override { return &disk_; }

 private:
  sparse_disk& disk_;
};

// Binds a drive to a sparse disk with a registered volume object; the engine clock gives the
// fixed time stamp.
class bound_disk {
 public:
  explicit bound_disk(sparse_disk& disk, int drive = 0) : drive_(drive) {
    fat_reset_engine();
    disk_reset();
    fat_set_clock([] { return fat_fixed_time; });
    EXPECT_EQ(disk_attach(drive, std::make_unique<sparse_disk_binding>(disk)), 0);
    volume = std::make_unique<fat_volume>();
    EXPECT_EQ(fat_register_volume(drive, volume.get()), fat_ok);
  }
  ~bound_disk() {
    fat_reset_engine();
    disk_reset();
    fat_set_clock(nullptr);
  }
  bound_disk(const bound_disk&) = delete;
  bound_disk& operator=(const bound_disk&) = delete;

  // Drops the mounted state, so that the next operation reads the disk afresh.
  void remount() {
    EXPECT_EQ(fat_register_volume(drive_, nullptr), fat_ok);
    EXPECT_EQ(fat_register_volume(drive_, volume.get()), fat_ok);
  }

  std::unique_ptr<fat_volume> volume;

 private:
  int drive_;
};

// What fsck.fat -n -v says about an image file.
struct fsck_view {
  int status = -1;
  std::string output;
  int entry_bits = 0;          // from "N bit entries"
  std::uint32_t clusters = 0;  // from "N data clusters"
};

inline fsck_view run_fsck(const std::string& path) {
  fsck_view v;
  const command_result r = run_command("fsck.fat -n -v " + path);
  v.status = r.status;
  v.output = r.output;
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex(R"((\d+) bit entries)"))) {
    v.entry_bits = std::stoi(m[1]);
  }
  if (std::regex_search(r.output, m, std::regex(R"((\d+) data clusters)"))) {
    v.clusters = static_cast<std::uint32_t>(std::stoul(m[1]));
  }
  return v;
}

inline bool have_fat_tools() {
  return have_tool("fsck.fat") && have_tool("mcopy") && have_tool("minfo");
}

// The fields of a volume's boot sector that the tests look at, read straight off the disk.
struct raw_volume {
  raw_volume(sparse_disk& d, std::uint32_t volume_start) : disk(d), start(volume_start) {
    using crypto::get_le16;
    using crypto::get_le32;
    const std::uint8_t* bs = disk.sector(start);
    sector_size = get_le16(bs + ondisk::bpb_bytes_per_sector);
    cluster_sectors = bs[ondisk::bpb_sectors_per_cluster];
    reserved = get_le16(bs + ondisk::bpb_reserved_sectors);
    fats = bs[ondisk::bpb_fat_count];
    root_entries = get_le16(bs + ondisk::bpb_root_entries);
    total = get_le16(bs + ondisk::bpb_total_sectors_16);
    if (total == 0) total = get_le32(bs + ondisk::bpb_total_sectors_32);
    fat_sectors = get_le16(bs + ondisk::bpb_fat_sectors_16);
    const bool fat32_fields = fat_sectors == 0;
    if (fat32_fields) fat_sectors = get_le32(bs + ondisk::ext32_fat_sectors);
    const std::uint32_t root_sectors = root_entries * ondisk::entry_size / sector_size;
    data_start = start + reserved + fats * fat_sectors + root_sectors;
    clusters = (total - (data_start - start)) / cluster_sectors;
    bits = fat32_fields ? 32 : clusters <= ondisk::fat12_max_clusters ? 12 : 16;
    root_cluster = fat32_fields ? get_le32(bs + ondisk::ext32_root_cluster) : 0;
    fsinfo = fat32_fields ? start + get_le16(bs + ondisk::ext32_fsinfo_sector) : 0;
  }

  std::uint32_t fat_get(std::uint32_t c) {
    const std::uint32_t at = bits == 12 ? c + c / 2 : c * bits / 8;
    std::uint32_t v = byte(at) | std::uint32_t{byte(at + 1)} << 8;
    if (bits == 12) return (c & 1) != 0 ? v >> 4 : v & 0xFFF;
    if (bits == 32) v |= std::uint32_t{byte(at + 2)} << 16 | std::uint32_t{byte(at + 3)} << 24;
    return bits == 32 ? v & 0x0FFFFFFF : v;
  }
  // Sets an entry in every FAT copy. On FAT32 the FSInfo free count follows, as the engine
  // that made the change would have kept it, so that only the FAT itself is damaged.
  void fat_set(std::uint32_t c, std::uint32_t value) {
    if (bits == 32 && (fat_get(c) == 0) != (value == 0)) {
      std::uint8_t* count = disk.sector(fsinfo) + ondisk::fsinfo_free_count;
      crypto::put_le32(crypto::get_le32(count) + (value == 0 ? 1 : -1), count);
    }
    const std::uint32_t at = bits == 12 ? c + c / 2 : c * bits / 8;
    if (bits == 12) {
      const std::uint32_t word = byte(at) | std::uint32_t{byte(at + 1)} << 8;
      const std::uint32_t v =
          (c & 1) != 0 ? (word & 0x000F) | (value << 4) : (word & 0xF000) | (value & 0xFFF);
      set_byte(at, static_cast<std::uint8_t>(v));
      set_byte(at + 1, static_cast<std::uint8_t>(v >> 8));
      return;
    }
    for (std::uint32_t i = 0; i < bits / 8; ++i) {
      set_byte(at + i, static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }
  std::uint32_t end_mark() const {
    return bits == 12 ? ondisk::fat12_end : bits == 16 ? ondisk::fat16_end : ondisk::fat32_end;
  }
  std::uint32_t bad_mark() const {
    return bits == 12 ? ondisk::fat12_bad : bits == 16 ? ondisk::fat16_bad : ondisk::fat32_bad;
  }
  std::uint32_t cluster_bytes() const { return cluster_sectors * sector_size; }

  // The 32 bytes of the short entry `name` (11 characters, 8.3 padded) in the directory whose
  // first cluster is `dir` (0: the root); null when absent.
  std::uint8_t* find_entry(const char* name, std::uint32_t dir = 0) {
    std::vector<std::uint32_t> sectors;
    if (dir == 0 && bits != 32) {
      const std::uint32_t root_sectors = root_entries * ondisk::entry_size / sector_size;
      for (std::uint32_t s = 0; s < root_sectors; ++s) {
        sectors.push_back(data_start - root_sectors + s);
      }
    } else {
      std::uint32_t c = dir == 0 ? root_cluster : dir;
      for (std::uint32_t n = 0; n < 64 && c >= 2 && c < clusters + 2; ++n) {
        for (std::uint32_t s = 0; s < cluster_sectors; ++s) {
          sectors.push_back(data_start + (c - 2) * cluster_sectors + s);
        }
        c = fat_get(c);
      }
    }
    for (std::uint32_t s : sectors) {
      std::uint8_t* p = disk.sector(s);
      for (std::uint32_t e = 0; e < sector_size; e += ondisk::entry_size) {
        if (std::equal(name, name + ondisk::entry_name_length, p + e)) return p + e;
      }
    }
    return nullptr;
  }
  static std::uint32_t entry_cluster(const std::uint8_t* e) {
    return crypto::get_le16(e + ondisk::entry_cluster_low) |
           std::uint32_t{crypto::get_le16(e + ondisk::entry_cluster_high)} << 16;
  }
  static void set_entry_cluster(std::uint8_t* e, std::uint32_t c) {
    crypto::put_le16(c, e + ondisk::entry_cluster_low);
    crypto::put_le16(c >> 16, e + ondisk::entry_cluster_high);
  }
  static std::uint32_t entry_size(const std::uint8_t* e) {
    return crypto::get_le32(e + ondisk::entry_file_size);
  }
  static void set_entry_size(std::uint8_t* e, std::uint32_t size) {
    crypto::put_le32(size, e + ondisk::entry_file_size);
  }
  // The clusters of a chain, at most `limit` of them.
  std::vector<std::uint32_t> chain(std::uint32_t first, std::uint32_t limit = 64) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = first; c >= 2 && c < clusters + 2 && out.size() < limit;
         c = fat_get(c)) {
      out.push_back(c);
    }
    return out;
  }

  sparse_disk& disk;
  std::uint32_t start;
  std::uint32_t sector_size = 0;
  std::uint32_t cluster_sectors = 0;
  std::uint32_t reserved = 0;
  std::uint32_t fats = 0;
  std::uint32_t root_entries = 0;
  std::uint32_t total = 0;
  std::uint32_t fat_sectors = 0;
  std::uint32_t data_start = 0;
  std::uint32_t clusters = 0;
  std::uint32_t bits = 0;
  std::uint32_t root_cluster = 0;
  std::uint32_t fsinfo = 0;

 private:
  // FAT bytes of every copy: reads from the first, writes to all.
  std::uint8_t byte(std::uint32_t at) {
    return disk.sector(start + reserved + at / sector_size)[at % sector_size];
  }
  void set_byte(std::uint32_t at, std::uint8_t v) {
    for (std::uint32_t f = 0; f < fats; ++f) {
      disk.sector(start + reserved + f * fat_sectors + at / sector_size)[at % sector_size] = v;
    }
  }
};

}  // namespace zq5::securedisk::testing

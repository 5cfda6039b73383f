// SPDX-License-Identifier: Apache-2.0
// The sector cache and the FAT: write-back order, request merging, coherence of direct
// transfers, FAT12 entries across sector edges, allocation and chains on damaged tables.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ram_disk.h"
#include "securedisk/block_cache.h"
#include "securedisk/disk.h"
#include "securedisk/fat_table.h"

namespace zq5::securedisk::testing {
namespace {

struct write_request {
  std::uint32_t sector;
  std::uint32_t count;
};

// A RAM disk that records its write requests.
class recording_driver final : public disk_driver {
 public:
  recording_driver(ram_disk& disk, std::vector<write_request>& log) : inner_(disk), log_(log) {}
  int open(disk_geometry& g) override { return inner_.open(g); }
  int write(const std::uint8_t* d, std::uint32_t s, std::uint32_t n) override {
    log_.push_back({s, n});
    return inner_.write(d, s, n);
  }
  int read(std::uint8_t* b, std::uint32_t s, std::uint32_t n) override {
    return inner_.read(b, s, n);
  }
  const void* device() const override { return this; }

 private:
  ram_disk_driver inner_;
  std::vector<write_request>& log_;
};

class fat_core : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_reset();
    ASSERT_EQ(disk_attach(0, std::make_unique<recording_driver>(disk, log)), 0);
  }
  void TearDown() override { disk_reset(); }
  ram_disk disk{4096, 512};
  std::vector<write_request> log;
};

TEST_F(fat_core, changes_leave_in_role_order_with_adjacent_sectors_merged) {
  block_cache cache(0, 512, disk.sector_count());
  cache.mirror_fat(10, 20, 2);
  ASSERT_NE(cache.modify(200, sector_role::directory), nullptr);
  ASSERT_NE(cache.modify(11, sector_role::fat), nullptr);
  ASSERT_NE(cache.modify(12, sector_role::fat), nullptr);
  ASSERT_NE(cache.fresh(500, sector_role::file_data), nullptr);
  ASSERT_NE(cache.modify(5, sector_role::system), nullptr);
  log.clear();
  ASSERT_EQ(cache.flush(), fat_ok);
  // Data, the FAT (then its copy 20 sectors on), directory, system sector.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {500, 1}, {11, 2}, {31, 2}, {200, 1}, {5, 1}};
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].sector, expected[i].first) << i;
    EXPECT_EQ(log[i].count, expected[i].second) << i;
  }
  EXPECT_FALSE(cache.has_changes());
}

TEST_F(fat_core, eviction_keeps_the_order_and_direct_transfers_stay_coherent) {
  block_cache cache(0, 512, disk.sector_count(), 16 * 512);
  std::uint8_t* entry = cache.modify(300, sector_role::directory);
  ASSERT_NE(entry, nullptr);
  entry[0] = 0xAB;
  ASSERT_NE(cache.modify(20, sector_role::fat), nullptr);
  log.clear();
  // Filling the cache pushes the directory sector out: the FAT sector must go first.
  for (std::uint32_t s = 1000; s < 1040; ++s)
    ASSERT_NE(cache.read(s, sector_role::file_data), nullptr);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].sector, 20u);
  EXPECT_EQ(log[1].sector, 300u);
  EXPECT_EQ(disk.bytes()[300 * 512], 0xAB);

  // A direct read sees a changed sector still in the cache; a direct write updates it.
  std::uint8_t* p = cache.modify(2001, sector_role::file_data);
  ASSERT_NE(p, nullptr);
  p[7] = 0x5A;
  std::vector<std::uint8_t> three(3 * 512);
  ASSERT_EQ(cache.read_through(2000, 3, three.data()), fat_ok);
  EXPECT_EQ(three[512 + 7], 0x5A);
  std::vector<std::uint8_t> ones(3 * 512, 1);
  ASSERT_EQ(cache.write_through(2000, 3, ones.data()), fat_ok);
  EXPECT_EQ(cache.read(2001, sector_role::file_data)[7], 1);
  EXPECT_FALSE(cache.has_changes());
}

TEST_F(fat_core, large_transfers_are_few_requests_and_confinement_holds) {
  block_cache cache(0, 512, disk.sector_count());
  std::vector<std::uint8_t> buf(1000 * 512, 3);
  log.clear();
  ASSERT_EQ(cache.write_through(100, 1000, buf.data()), fat_ok);
  EXPECT_EQ(log.size(), 8u);  // 64 KiB each
  cache.confine(100, 200);
  EXPECT_EQ(cache.read(99, sector_role::fat), nullptr);
  EXPECT_EQ(cache.error(), fat_internal_error);
  EXPECT_EQ(cache.read_through(150, 51, buf.data()), fat_internal_error);
  EXPECT_NE(cache.read(199, sector_role::fat, 50), nullptr);  // read-ahead stops at the edge
}

volume_geometry small_geometry(fat_type type, std::uint32_t clusters) {
  volume_geometry g;
  g.type = type;
  g.sector_size = 512;
  g.sector_shift = 9;
  g.cluster_sectors = 1;
  g.fat_count = 1;
  g.volume_end = 4096;
  g.fat_start = 1;
  g.fat_sectors = 40;
  g.data_start = 100;
  g.cluster_count = clusters;
  return g;
}

TEST_F(fat_core, entries_of_every_width_round_trip_including_fat12_across_sectors) {
  for (fat_type type : {fat12, fat16, fat32}) {
    SCOPED_TRACE(static_cast<int>(type));
    std::fill(disk.bytes().begin(), disk.bytes().end(), 0);
    block_cache cache(0, 512, disk.sector_count());
    const volume_geometry g = small_geometry(type, 2000);
    fat_table table(cache, g);
    // Cluster 341's FAT12 entry straddles sectors 1 and 2 (bytes 511 and 512).
    const std::uint32_t values[] = {0xABC, 0x123, 0xFFF, 0x7};
    const std::uint32_t clusters[] = {340, 341, 342, 1999};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(table.put(clusters[i], values[i]), fat_ok);
    ASSERT_EQ(cache.flush(), fat_ok);
    block_cache fresh_cache(0, 512, disk.sector_count());
    fat_table reread(fresh_cache, g);
    for (int i = 0; i < 4; ++i) {
      std::uint32_t v = 0;
      ASSERT_EQ(reread.get(clusters[i], v), fat_ok);
      EXPECT_EQ(v, values[i]) << clusters[i];
    }
    std::uint32_t v = 0;
    EXPECT_EQ(reread.get(1, v), fat_internal_error);
    EXPECT_EQ(reread.get(2002, v), fat_internal_error);
  }
}

TEST_F(fat_core, allocation_wraps_chains_are_freed_and_loops_stop) {
  block_cache cache(0, 512, disk.sector_count());
  const volume_geometry g = small_geometry(fat16, 100);
  fat_table table(cache, g);
  std::uint32_t free_clusters = 0;
  ASSERT_EQ(table.free_count(free_clusters), fat_ok);
  EXPECT_EQ(free_clusters, 100u);
  // A chain of three, linked as it grows.
  std::uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(table.allocate(0, a), fat_ok);
  ASSERT_EQ(table.allocate(a, b), fat_ok);
  ASSERT_EQ(table.allocate(b, c), fat_ok);
  std::uint32_t n = 0;
  ASSERT_EQ(table.next(a, n), fat_ok);
  EXPECT_EQ(n, b);
  ASSERT_EQ(table.next(c, n), fat_ok);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(table.free_count(free_clusters), fat_ok);
  EXPECT_EQ(free_clusters, 97u);
  // Fill the rest; the last allocation reports a full volume.
  std::uint32_t tail = c;
  for (int i = 0; i < 97; ++i) ASSERT_EQ(table.allocate(tail, tail), fat_ok);
  std::uint32_t none = 1;
  ASSERT_EQ(table.allocate(tail, none), fat_ok);
  EXPECT_EQ(none, 0u);
  ASSERT_EQ(table.cut_after(c), fat_ok);
  ASSERT_EQ(table.free_count(free_clusters), fat_ok);
  EXPECT_EQ(free_clusters, 97u);
  // After a wrap the search finds the freed clusters behind the hint.
  std::uint32_t again = 0;
  ASSERT_EQ(table.allocate(0, again), fat_ok);
  EXPECT_GT(again, c);
  // A chain that loops back is freed up to the loop and reported.
  ASSERT_EQ(table.put(c, a), fat_ok);
  EXPECT_EQ(table.release_chain(a), fat_internal_error);
  EXPECT_EQ(table.put(b, 0xFFF7), fat_ok);  // bad cluster mark
  EXPECT_EQ(table.next(b, n), fat_internal_error);
}

}  // namespace
}  // namespace zq5::securedisk::testing

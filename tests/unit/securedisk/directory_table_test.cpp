// SPDX-License-Identifier: Apache-2.0
// Directories on hand-made volumes in a RAM disk: entry sets, the name index, free runs,
// growth, listing, and damaged directories.
#include "securedisk/directory_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "crypto/byte_order.h"
#include "ram_disk.h"
#include "securedisk/disk.h"
#include "securedisk/fat_layout.h"

namespace zq5::securedisk {
namespace {

namespace od = ondisk;
using testing::ram_disk;
using testing::ram_disk_driver;

// The few numbers a test chooses; layout() derives the rest. cluster_sectors has to be a power of
// two, because the geometry also holds it as a shift.
struct volume_spec {
  fat_type type;
  std::uint32_t cluster_sectors;
  std::uint32_t clusters;
  std::uint32_t root_entries;  // FAT16 only
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// volume_spec; without it a failing parameter is printed as raw bytes.
void PrintTo(const volume_spec& spec, std::ostream* out) {
  *out << (spec.type == fat32 ? "FAT32" : "FAT16") << ", " << spec.clusters << " clusters of "
       << spec.cluster_sectors << " sectors";
}

// The type is set by hand. By the usual rule of counting clusters, 600 of them would make a FAT12
// volume.
constexpr volume_spec small_fat16{fat16, 4, 600, 512};
constexpr volume_spec small_fat32{fat32, 4, 600, 0};

// 512-byte sectors: boot sector, one FAT, the fixed root (FAT16), the data area.
volume_geometry layout(const volume_spec& spec) {
  // For small_fat16 this gives a FAT of 3 sectors from sector 1, the root from 4, data from 36 and
  // the end at 36 + 600 * 4 = 2436. For small_fat32 the FAT takes 5 sectors, data starts at 6 and
  // the end is 2406.
  volume_geometry g;
  g.type = spec.type;
  g.sector_size = 512;
  g.sector_shift = 9;
  g.cluster_sectors = spec.cluster_sectors;
  while ((1u << g.cluster_shift) < spec.cluster_sectors) ++g.cluster_shift;
  g.fat_count = 1;
  g.fat_start = 1;
  const std::uint32_t width = spec.type == fat32 ? 4 : 2;
  // Two entries more than there are clusters, since numbering starts at 2, and rounded up to whole
  // sectors: 602 * 2 = 1204 bytes need 3.
  g.fat_sectors = ((spec.clusters + 2) * width + 511) / 512;
  if (spec.type == fat32) {
    g.root_cluster = 2;
    g.data_start = g.fat_start + g.fat_sectors;
  } else {
    g.root_start = g.fat_start + g.fat_sectors;
    g.root_entries = spec.root_entries;
    // This division rounds down, so root_entries must be a multiple of 16 or the last root entries
    // would overlap the data area.
    g.data_start = g.root_start + spec.root_entries * 32 / 512;
  }
  g.cluster_count = spec.clusters;
  g.volume_end = g.data_start + spec.clusters * spec.cluster_sectors;
  return g;
}

// A volume whose FAT is empty but for its two reserved entries and, on FAT32, the root cluster.
class test_volume {
 public:
  explicit test_volume(const volume_spec& spec)
      : geometry(layout(spec)), disk(geometry.volume_end, 512) {
    // The FAT is written straight into the RAM disk, which has to happen before the first cache is
    // made and can read it.
    std::uint8_t* fat = disk.bytes().data() + std::size_t{geometry.fat_start} * 512;
    if (spec.type == fat32) {
      crypto::put_le32(0x0FFFFFF8, fat);
      crypto::put_le32(od::fat32_end, fat + 4);
      // Cluster 2 is the root, a chain of one cluster, so a new FAT32 volume has one free cluster
      // less than its spec says.
      crypto::put_le32(od::fat32_end, fat + 8);
    } else {
      crypto::put_le16(0xFFF8, fat);
      crypto::put_le16(od::fat16_end, fat + 2);
    }
    // Each test_volume attaches itself as drive 0. Once a second one is built, the first must not
    // be used any more.
    disk_reset();
    EXPECT_EQ(disk_attach(0, std::make_unique<ram_disk_driver>(disk)), 0);
    remount();
  }
  // This runs before the members are destroyed and flushes nothing itself. A test that looks at
  // the disk has to flush or remount first.
  ~test_volume() { disk_reset(); }
  test_volume(const test_volume&) = delete;
  test_volume& operator=(const test_volume&) = delete;

  // Writes everything back and starts over with empty caches and indexes.
  void remount() {
    // There is no cache yet when the constructor calls this.
    if (cache) {
      EXPECT_EQ(cache->flush(), fat_ok);
    }
    // Taken down in reverse order of building, because the directory table is built on the FAT
    // table and both on the cache; replacing the cache first would leave them referring to a
    // destroyed object.
    directories.reset();
    table.reset();
    cache = std::make_unique<block_cache>(0, 512, geometry.volume_end, cache_bytes);
    table = std::make_unique<fat_table>(*cache, geometry);
    directories = std::make_unique<directory_table>(*cache, *table, geometry);
  }

  // Looks the name up before adding it, so a duplicate ends as fat_exists. On failure of add, *out
  // is still overwritten, so callers must check the result before using it.
  fat_result create(std::uint32_t directory, const std::string& name, found_entry* out = nullptr) {
    entry_name n;
    if (const fat_result r = parse_name(name, n); r != fat_ok) return r;
    found_entry existing;
    // Only fat_no_file lets the create go on. Other errors, such as fat_internal_error from a
    // damaged chain, are handed to the caller as they are.
    if (const fat_result r = directories->find(directory, n, existing); r != fat_no_file) {
      return r == fat_ok ? fat_exists : r;
    }
    raw_entry model{};
    model[od::entry_attributes] = od::attr_archive;
    // The file size is the length of the name, which lets a listing show that each size came from
    // the right entry.
    crypto::put_le32(static_cast<std::uint32_t>(name.size()), model.data() + od::entry_file_size);
    found_entry added;
    const fat_result r = directories->add(directory, n, model, added);
    if (out != nullptr) *out = added;
    return r;
  }

  fat_result find(std::uint32_t directory, const std::string& name, found_entry& out) {
    entry_name n;
    if (const fat_result r = parse_name(name, n); r != fat_ok) return r;
    return directories->find(directory, n, out);
  }

  // The found entry carries both first_index and index, so erase can free the long entries
  // together with the short one.
  fat_result remove(std::uint32_t directory, const std::string& name) {
    found_entry e;
    if (const fat_result r = find(directory, name, e); r != fat_ok) return r;
    return directories->erase(directory, e);
  }

  struct listed {
    std::string short_name;
    std::string long_name;
    std::uint32_t size;
  };
  // list_next moves `at` forward on each call and reports the end as fat_ok with an empty short
  // name. The guard allows one call for each possible entry and one for the end; a listing that
  // runs longer is returned as fat_internal_error.
  fat_result list(std::uint32_t directory, std::vector<listed>& out) {
    out.clear();
    std::uint32_t at = 0;
    for (std::uint32_t guard = 0; guard <= od::max_directory_entries; ++guard) {
      fat_file_info info;
      if (const fat_result r = directories->list_next(directory, at, info); r != fat_ok) return r;
      if (info.short_name[0] == '\0') return fat_ok;
      out.push_back({info.short_name, info.long_name, info.size});
    }
    return fat_internal_error;
  }

  // A new subdirectory of `parent`; its start cluster.
  std::uint32_t make_directory(std::uint32_t parent) {
    // Passing 0 to allocate starts a new chain; passing a cluster, as the damaged-chain test does,
    // extends that one. No entry in the parent is made here, so a listing of the parent does not
    // show this directory.
    std::uint32_t cluster = 0;
    EXPECT_EQ(table->allocate(0, cluster), fat_ok);
    // Checked apart from the result, because 0 is never a usable cluster number.
    EXPECT_NE(cluster, 0u);
    EXPECT_EQ(directories->start_directory(cluster, parent, fat_fixed_time), fat_ok);
    return cluster;
  }

  // A new subdirectory with its entry in `parent`.
  std::uint32_t make_named_directory(std::uint32_t parent, const std::string& name) {
    const std::uint32_t cluster = make_directory(parent);
    entry_name n;
    EXPECT_EQ(parse_name(name, n), fat_ok);
    raw_entry model{};
    model[od::entry_attributes] = od::attr_directory;
    set_entry_cluster(model, cluster);
    found_entry added;
    // Goes straight to add without the lookup that create() does, so the name must not be in use
    // yet.
    EXPECT_EQ(directories->add(parent, n, model, added), fat_ok);
    return cluster;
  }

  // Points into the RAM disk, behind the cache. Pending changes appear here only after a flush,
  // and bytes changed here go unnoticed if the cache already holds the sector.
  std::uint8_t* sector_bytes(std::uint32_t sector) {
    return disk.bytes().data() + std::size_t{sector} * 512;
  }
  // For FAT16 volumes only, as layout() sets root_start for those alone.
  std::uint8_t* root_entry(std::uint32_t i) { return sector_bytes(geometry.root_start) + i * 32; }

  // Must stay declared before disk, whose size is taken from geometry.volume_end during
  // construction.
  volume_geometry geometry;
  ram_disk disk;
  // Read by remount() only, so a test that changes it has to remount before it counts.
  std::uint32_t cache_bytes = block_cache::default_bytes;
  std::unique_ptr<block_cache> cache;
  std::unique_ptr<fat_table> table;
  std::unique_ptr<directory_table> directories;
};

// The name as stored: eleven bytes, padded with spaces and without the dot, so README~1.TXT reads
// README~1TXT.
std::string stored_name(const raw_entry& e) {
  return std::string(e.begin(), e.begin() + 11);
}

// Tests of this class run once for each volume type. They name the root as directory 0, which has
// to work both for the fixed root of FAT16 and for the root cluster of FAT32.
class directory_both_types : public ::testing::TestWithParam<volume_spec> {};

TEST_P(directory_both_types, entry_sets_round_trip_through_the_disk) {
  test_volume v(GetParam());
  // A long entry holds 13 characters, so 255 need 20 entries; with the short entry the set has 21.
  const std::string longest(255, 'n');
  const std::vector<std::string> names = {"readme.txt",     "Read Me.txt", "ReadMe2.Txt",
                                          "archive.tar.gz", longest,       "NAME",
                                          "\x82t\x82.doc"};
  // Entries before the 255-character name move its 21 entries across a sector boundary.
  for (const auto& n : names) ASSERT_EQ(v.create(0, n), fat_ok) << n;
  EXPECT_EQ(v.create(0, "README.TXT"), fat_exists);
  EXPECT_EQ(v.create(0, "read me.TXT"), fat_exists);

  for (int pass = 0; pass < 2; ++pass) {
    // The second pass reads everything back from the disk into new indexes.
    if (pass == 1) v.remount();
    std::vector<test_volume::listed> list;
    ASSERT_EQ(v.list(0, list), fat_ok);
    ASSERT_EQ(list.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A name that fits a short entry, such as readme.txt, comes back with an empty long_name,
      // and short_name then carries it in its own case.
      const std::string shown = list[i].long_name.empty() ? list[i].short_name : list[i].long_name;
      EXPECT_EQ(shown, names[i]) << pass;
      EXPECT_EQ(list[i].size, names[i].size());
    }
    EXPECT_EQ(list[1].short_name, "README~1.TXT");
    found_entry by_long;
    found_entry by_alias;
    ASSERT_EQ(v.find(0, "READ ME.TXT", by_long), fat_ok);
    ASSERT_EQ(v.find(0, "readme~1.txt", by_alias), fat_ok);
    // The long name and its alias must lead to the same entry set. "Read Me.txt" has 11
    // characters, so a single long entry stands before the short one.
    EXPECT_EQ(by_long.index, by_alias.index);
    EXPECT_EQ(by_long.first_index + 1, by_long.index);
    EXPECT_EQ(stored_name(by_long.raw), "README~1TXT");
    found_entry e;
    ASSERT_EQ(v.find(0, std::string(255, 'N'), e), fat_ok);
    EXPECT_EQ(e.index - e.first_index, 20u);
    // Case is ignored beyond ASCII as well: in code page 437, 0x82 and 0x90 are the small and
    // capital forms of one accented letter.
    EXPECT_EQ(v.find(0, "\x90T\x90.DOC", e), fat_ok);
    EXPECT_EQ(v.find(0, "Read Me", e), fat_no_file);
  }

  ASSERT_EQ(v.remove(0, "read me.txt"), fat_ok);
  ASSERT_EQ(v.remove(0, longest), fat_ok);
  found_entry e;
  // Needs 3 entries (15 characters make 2 long ones). The 2 entries freed by "Read Me.txt" are too
  // few, so it goes into the 21 freed by the longest name, behind three remaining files.
  ASSERT_EQ(v.create(0, "Read Me Too.txt", &e), fat_ok);
  EXPECT_EQ(stored_name(e.raw), "README~1TXT");  // the alias was given back
  EXPECT_EQ(v.find(0, "Read Me.txt", e), fat_no_file);
  EXPECT_EQ(v.find(0, std::string(255, 'n'), e), fat_no_file);
  v.remount();
  std::vector<test_volume::listed> list;
  ASSERT_EQ(v.list(0, list), fat_ok);
  ASSERT_EQ(list.size(), names.size() - 1);
  EXPECT_EQ(list[3].long_name, "Read Me Too.txt");  // in the first freed run long enough
}

TEST_P(directory_both_types, similar_long_names_are_never_refused) {
  // Each name has 26 characters and takes 3 entries, so 5000 of them need 15002 with the dot
  // entries. The fixed FAT16 root of 512 could not hold them, hence the subdirectory, which grows
  // to 118 clusters of 128 entries.
  test_volume v({GetParam().type, 8, 1200, 512});
  const std::uint32_t dir = v.make_directory(0);
  std::set<std::string> aliases;
  char name[64];
  for (int i = 0; i < 5000; ++i) {
    std::snprintf(name, sizeof name, "long name prefix %05d.txt", i);
    found_entry e;
    ASSERT_EQ(v.create(dir, name, &e), fat_ok) << name;
    // insert() reports false for an alias already seen, so this fails as soon as two files share a
    // short name.
    EXPECT_TRUE(aliases.insert(stored_name(e.raw)).second) << name;
    // Only the first five aliases have a promised form, ~1 to ~5; later ones just have to be
    // unique.
    if (i < 5) {
      EXPECT_EQ(stored_name(e.raw), "LONGNA~" + std::to_string(i + 1) + "TXT");
    }
  }
  v.remount();
  std::vector<test_volume::listed> list;
  ASSERT_EQ(v.list(dir, list), fat_ok);
  ASSERT_EQ(list.size(), 5002u);  // with "." and ".."
  for (int i = 0; i < 5000; ++i) {
    std::snprintf(name, sizeof name, "long name prefix %05d.txt", i);
    ASSERT_EQ(list[i + 2].long_name, name);
    found_entry by_long;
    found_entry by_alias;
    ASSERT_EQ(v.find(dir, name, by_long), fat_ok);
    ASSERT_EQ(v.find(dir, list[i + 2].short_name, by_alias), fat_ok);
    EXPECT_EQ(by_long.index, by_alias.index);
  }
}

// The returned text becomes part of the test name and must differ for each value, so a second
// FAT16 volume in the list would need a name of its own.
INSTANTIATE_TEST_SUITE_P(fat16_and_fat32, directory_both_types,
                         ::testing::Values(small_fat16, small_fat32), [](const auto& param_info) {
                           return param_info.param.type == fat32 ? "fat32" : "fat16";
                         });

TEST(directory_table, freed_runs_are_reused_first_fit) {
  // The fixed root has no dot entries, so the first file lands on index 0 and the numbers on the
  // right are exact.
  test_volume v(small_fat16);
  found_entry e;
  ASSERT_EQ(v.create(0, "a"), fat_ok);                       // 0
  ASSERT_EQ(v.create(0, "two entries long.txt"), fat_ok);    // 1-3
  ASSERT_EQ(v.create(0, "b"), fat_ok);                       // 4
  ASSERT_EQ(v.create(0, "one more long name.txt"), fat_ok);  // 5-7
  ASSERT_EQ(v.create(0, "c"), fat_ok);                       // 8
  ASSERT_EQ(v.remove(0, "two entries long.txt"), fat_ok);    // frees 1-3
  ASSERT_EQ(v.remove(0, "one more long name.txt"), fat_ok);  // frees 5-7
  ASSERT_EQ(v.remove(0, "b"), fat_ok);                       // 1-7 become one run
  ASSERT_EQ(v.create(0, "d", &e), fat_ok);
  EXPECT_EQ(e.first_index, 1u);
  // 32 characters take 3 long entries and the short one, so this set fills 2 to 5.
  ASSERT_EQ(v.create(0, "a name of three entries, yes.txt", &e), fat_ok);
  EXPECT_EQ(e.first_index, 2u);
  EXPECT_EQ(e.index, 5u);
  ASSERT_EQ(v.create(0, "Mixed Case.txt", &e), fat_ok);  // 3 entries: only 6-7 left there
  EXPECT_EQ(e.first_index, 9u);
  // Exactly 13 characters fit a single long entry, so the set has 2 entries and just fills the gap
  // at 6 and 7 that the name before it had to skip.
  ASSERT_EQ(v.create(0, "MixedCase.txt", &e), fat_ok);  // 2 entries
  EXPECT_EQ(e.first_index, 6u);

  // The disk agrees: 0x00 ends the directory after entry 11, nothing is left deleted.
  v.remount();
  for (std::uint32_t i = 0; i < 12; ++i) EXPECT_NE(v.root_entry(i)[0], 0xE5) << i;
  EXPECT_EQ(v.root_entry(12)[0], 0x00);
}

TEST(directory_table, fixed_root_full_and_volume_full_are_denied) {
  // The root has 32 places in 2 sectors. It cannot grow, so the 33rd file is denied although the
  // data clusters are still unused.
  test_volume v({fat16, 1, 8, 32});
  for (int i = 0; i < 32; ++i) ASSERT_EQ(v.create(0, "F" + std::to_string(i)), fat_ok) << i;
  EXPECT_EQ(v.create(0, "ONE.MOR"), fat_denied);
  ASSERT_EQ(v.remove(0, "F7"), fat_ok);
  EXPECT_EQ(v.create(0, "ONE.MOR"), fat_ok);
  EXPECT_EQ(v.create(0, "A long one.txt"), fat_denied);

  // FAT32 with three clusters: the root takes one and grows into the other two.
  test_volume w({fat32, 1, 3, 0});
  int made = 0;
  while (w.create(0, "G" + std::to_string(made)) == fat_ok) ++made;
  // One sector per cluster gives 16 entries each, so three clusters hold 48 files.
  EXPECT_EQ(made, 3 * 16);
  EXPECT_EQ(w.create(0, "G" + std::to_string(made)), fat_denied);
  // Starts at a wrong value, so the zero expected below can only come from free_count.
  std::uint32_t free_clusters = 1;
  ASSERT_EQ(w.table->free_count(free_clusters), fat_ok);
  EXPECT_EQ(free_clusters, 0u);
}

TEST(directory_table, a_directory_stops_at_65536_entries) {
  test_volume v({fat32, 64, 80, 0});  // 1024 entries per cluster
  char name[16];
  for (int i = 0; i < 65536; ++i) {
    std::snprintf(name, sizeof name, "F%05X", i);
    ASSERT_EQ(v.create(0, name), fat_ok) << i;
  }
  // Denied because of the limit on entries and not for lack of space: 65536 / 1024 = 64 clusters
  // are in use and 16 remain free, as checked next.
  EXPECT_EQ(v.create(0, "LAST"), fat_denied);
  std::uint32_t free_clusters = 0;
  ASSERT_EQ(v.table->free_count(free_clusters), fat_ok);
  EXPECT_EQ(free_clusters, 80u - 64u);
}

TEST(directory_table, subdirectories_grow_across_clusters) {
  test_volume v(small_fat32);  // 64 entries per cluster
  const std::uint32_t dir = v.make_directory(v.geometry.root_cluster);
  bool empty = false;
  ASSERT_EQ(v.directories->is_empty(dir, empty), fat_ok);
  // The two dot entries do not count as contents.
  EXPECT_TRUE(empty);
  char name[64];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "entry set number %03d", i);  // 3 entries each
    ASSERT_EQ(v.create(dir, name), fat_ok);
  }
  ASSERT_EQ(v.directories->is_empty(dir, empty), fat_ok);
  EXPECT_FALSE(empty);
  v.remount();
  std::uint32_t clusters = 0;
  // next() gives 0 at the end of the chain. The bound of 100 stops the loop if the chain never
  // ends.
  for (std::uint32_t c = dir; c != 0 && clusters < 100; ++clusters) {
    ASSERT_EQ(v.table->next(c, c), fat_ok);
  }
  // Rounded up: 2 dot entries and 100 sets of 3 make 302 entries, which need 5 clusters of 64.
  EXPECT_EQ(clusters, (2u + 300u + 63u) / 64u);
  std::vector<test_volume::listed> list;
  ASSERT_EQ(v.list(dir, list), fat_ok);
  ASSERT_EQ(list.size(), 102u);
  EXPECT_EQ(list[0].short_name, ".");
  EXPECT_EQ(list[1].short_name, "..");
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "entry set number %03d", i);
    EXPECT_EQ(list[i + 2].long_name, name);
  }
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "entry set number %03d", i);
    ASSERT_EQ(v.remove(dir, name), fat_ok);
  }
  // Deleted entries are still present in the clusters, so emptiness has to be judged by live
  // entries and not by the length of the chain.
  ASSERT_EQ(v.directories->is_empty(dir, empty), fat_ok);
  EXPECT_TRUE(empty);
}

TEST(directory_table, new_directory_cluster_holds_dot_entries_and_zeros) {
  test_volume v(small_fat32);
  std::uint32_t cluster = 0;
  ASSERT_EQ(v.table->allocate(0, cluster), fat_ok);
  const std::uint32_t first = v.geometry.cluster_sector(cluster);
  // Old contents that start_directory must clear. They are put directly on the disk, before the
  // cache has read these sectors.
  std::memset(v.sector_bytes(first), 0xAA, 4 * 512);  // what the cluster held before
  // The time is packed with the date in the high word and the time of day in the low word: 0x4281
  // and 0x0123 below. The parent is given as cluster 2, yet the \"..\" entry must store 0.
  ASSERT_EQ(v.directories->start_directory(cluster, v.geometry.root_cluster, 0x42810123), fat_ok);
  // The checks below read the RAM disk itself, so the cache has to be written back first.
  ASSERT_EQ(v.cache->flush(), fat_ok);
  const std::uint8_t* p = v.sector_bytes(first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 11), ".          ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 32), 11), "..         ");
  for (int k = 0; k < 2; ++k) {
    const std::uint8_t* e = p + k * 32;
    EXPECT_EQ(e[od::entry_attributes], od::attr_directory);
    EXPECT_EQ(crypto::get_le16(e + od::entry_written_date), 0x4281);
    EXPECT_EQ(crypto::get_le16(e + od::entry_written_time), 0x0123);
    EXPECT_EQ(crypto::get_le16(e + od::entry_created_date), 0x4281);
    EXPECT_EQ(crypto::get_le16(e + od::entry_created_time), 0x0123);
    EXPECT_EQ(crypto::get_le32(e + od::entry_file_size), 0u);
  }
  raw_entry dot{};
  std::memcpy(dot.data(), p, 32);
  EXPECT_EQ(entry_cluster(dot, fat32), cluster);
  std::memcpy(dot.data(), p + 32, 32);
  EXPECT_EQ(entry_cluster(dot, fat32), 0u);  // the root is named by 0
  // A first byte of 0x00 ends a directory. Any old byte left after the two dot entries could be
  // taken for an entry.
  for (std::uint32_t i = 64; i < 4 * 512; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(directory_table, entry_cluster_words) {
  raw_entry e{};
  // The number is split into two 16-bit words, 0x0012 and 0xABCD; only FAT32 puts them together
  // again when reading.
  set_entry_cluster(e, 0x0012ABCD);
  EXPECT_EQ(crypto::get_le16(e.data() + od::entry_cluster_high), 0x0012);
  EXPECT_EQ(crypto::get_le16(e.data() + od::entry_cluster_low), 0xABCD);
  EXPECT_EQ(entry_cluster(e, fat32), 0x0012ABCDu);
  EXPECT_EQ(entry_cluster(e, fat16), 0xABCDu);  // FAT16 keeps other data in the high word
  EXPECT_EQ(entry_cluster(e, fat12), 0xABCDu);
}

// Writes raw entries into the fixed root, from entry 0.
void put_root(test_volume& v, const std::vector<raw_entry>& entries) {
  // Goes around the cache, so call it before anything has read the root through the volume.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(v.root_entry(static_cast<std::uint32_t>(i)), entries[i].data(), 32);
  }
}

// Expects exactly the stored form: eleven characters, padded with spaces, without a dot. Shorter
// text would be read past its end.
raw_entry short_entry(const char* eleven, std::uint8_t attributes = od::attr_archive) {
  raw_entry e{};
  std::memcpy(e.data(), eleven, 11);
  e[od::entry_attributes] = attributes;
  return e;
}

// Builds only the long entries, in disk order: the highest order first, down to 1. The caller
// appends the short entry. The checksum is computed from `eleven`, so passing another name than
// that of the short entry gives a set that does not belong to it.
std::vector<raw_entry> long_set(const std::u16string& name, const char* eleven) {
  std::vector<raw_entry> set;
  const std::uint32_t count = long_entry_count(name);
  const std::uint8_t sum = short_name_checksum(reinterpret_cast<const std::uint8_t*>(eleven));
  for (std::uint32_t order = count; order >= 1; --order) {
    raw_entry e{};
    fill_long_entry(e.data(), name, order, order == count, sum);
    set.push_back(e);
  }
  return set;
}

TEST(directory_table, malformed_long_name_sets_list_without_long_names) {
  test_volume v(small_fat16);
  std::vector<raw_entry> root;
  const auto append = [&](const std::vector<raw_entry>& more) {
    root.insert(root.end(), more.begin(), more.end());
  };
  // A volume label is not a file and must not show up in the list.
  append({short_entry("VOLUME     ", od::attr_volume_label)});
  // The one intact set, to show that the helpers build what the listing accepts.
  append(long_set(u"A good long name.txt", "AGOODL~1TXT"));
  append({short_entry("AGOODL~1TXT")});
  // The checksum is made for SOMETH~1TXT, but the short entry that follows is CHECKS~1TXT.
  append(long_set(u"Checksum of another.txt", "SOMETH~1TXT"));
  append({short_entry("CHECKS~1TXT")});
  auto gap = long_set(u"A set with a gap in it.txt", "ASETWI~1TXT");
  // 26 characters make two entries, orders 2 and 1. Erasing index 1 removes order 1, so the set
  // breaks off just before its short entry.
  gap.erase(gap.begin() + 1);
  append(gap);
  append({short_entry("ASETWI~1TXT")});
  auto deleted = long_set(u"Deleted in between.txt", "DELETE~1TXT");
  // Marks order 1 as deleted; the entry stays in its place between order 2 and the short entry.
  deleted[1][0] = od::entry_free_marker;
  append(deleted);
  append({short_entry("DELETE~1TXT")});
  auto swapped = long_set(u"Order of entries swapped here.txt", "ORDERO~1TXT");
  std::swap(swapped[1], swapped[2]);  // orders 3, 1, 2
  append(swapped);
  append({short_entry("ORDERO~1TXT")});
  auto mixed = long_set(u"Mixed checksums.txt", "MIXEDC~1TXT");
  // One flipped bit makes the two long entries of this set disagree about the checksum.
  mixed[1][od::long_checksum] ^= 1;
  append(mixed);
  append({short_entry("MIXEDC~1TXT")});
  // No short entry of its own follows, so these long entries must not be given to the next file
  // either.
  append(long_set(u"Orphan.long", "ORPHAN  LON"));
  // A name starting with 0xE5 is stored with 0x05, since 0xE5 in the first byte marks a deleted
  // entry. The listing has to turn it back, as checked below.
  append({short_entry("\x05SIGMA  TXT")});
  put_root(v, root);

  std::vector<test_volume::listed> list;
  ASSERT_EQ(v.list(0, list), fat_ok);
  // The seven files; neither the label nor the orphan counts. A damaged set costs a file its long
  // name but never hides the file.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].long_name, "A good long name.txt");
  EXPECT_EQ(list[1].short_name, "CHECKS~1.TXT");
  EXPECT_EQ(list[2].short_name, "ASETWI~1.TXT");
  EXPECT_EQ(list[3].short_name, "DELETE~1.TXT");
  EXPECT_EQ(list[4].short_name, "ORDERO~1.TXT");
  EXPECT_EQ(list[5].short_name, "MIXEDC~1.TXT");
  EXPECT_EQ(list[6].short_name, "\xE5SIGMA.TXT");
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].long_name, "") << i;

  found_entry e;
  EXPECT_EQ(v.find(0, "a good long name.txt", e), fat_ok);
  EXPECT_EQ(v.find(0, "Checksum of another.txt", e), fat_no_file);
  ASSERT_EQ(v.find(0, "checks~1.txt", e), fat_ok);
  EXPECT_EQ(e.first_index, e.index);  // its stray long entries are not part of it
  EXPECT_EQ(v.find(0, "Orphan.long", e), fat_no_file);
}

TEST(directory_table, stale_entries_after_the_end_marker_stay_hidden) {
  test_volume v(small_fat16);
  put_root(v, {short_entry("KEPT    TXT"), raw_entry{}, short_entry("STALE   TXT"),
               short_entry("STALE2  TXT")});
  // NEW.TXT takes the place of the end marker at index 1. Unless a new end is written behind it,
  // STALE.TXT at index 2 would come back to life.
  ASSERT_EQ(v.create(0, "NEW.TXT"), fat_ok);
  std::vector<test_volume::listed> list;
  // The index is rebuilt from the disk here, so the checks below see what was really written.
  v.remount();
  ASSERT_EQ(v.list(0, list), fat_ok);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].short_name, "NEW.TXT");
  found_entry e;
  EXPECT_EQ(v.find(0, "STALE.TXT", e), fat_no_file);
}

TEST(directory_table, damaged_chains_are_internal_errors) {
  // Where the FAT link of a two-cluster directory's second cluster leads.
  enum class link_to { first_cluster, itself, past_the_volume, free_cluster };
  struct damage_case {
    const char* what;
    link_to link;
  };
  const damage_case cases[] = {
      {"loop back to the first cluster", link_to::first_cluster},
      {"loop onto itself", link_to::itself},
      {"link past the volume", link_to::past_the_volume},
      {"link to a free cluster", link_to::free_cluster},
  };
  for (const auto& c : cases) {
    test_volume v(small_fat32);
    const std::uint32_t dir = v.make_directory(0);
    std::uint32_t second = 0;
    // Extends the chain of dir, which now has two clusters.
    ASSERT_EQ(v.table->allocate(dir, second), fat_ok);
    std::uint32_t free_cluster = 0;
    ASSERT_EQ(v.table->allocate(0, free_cluster), fat_ok);
    // Allocated and given back at once, which yields a cluster number inside the volume that is
    // known to be free.
    ASSERT_EQ(v.table->put(free_cluster, 0), fat_ok);
    // In the order of link_to, whose values serve as the index. Valid clusters are 2 to 601, so
    // 5000 lies past the volume.
    const std::uint32_t targets[] = {dir, second, 5000, free_cluster};
    ASSERT_EQ(v.table->put(second, targets[static_cast<int>(c.link)]), fat_ok);
    v.remount();
    found_entry e;
    // The first cluster already holds an end marker after its dot entries, yet the damage in the
    // second must be reported: the chain is checked beyond the end of the entries.
    EXPECT_EQ(v.find(dir, "anything", e), fat_internal_error) << c.what;
    EXPECT_EQ(v.create(dir, "anything"), fat_internal_error) << c.what;
    std::vector<test_volume::listed> list;
    EXPECT_EQ(v.list(dir, list), fat_internal_error) << c.what;
    bool empty = false;
    EXPECT_EQ(v.directories->is_empty(dir, empty), fat_internal_error) << c.what;
  }
  test_volume v(small_fat32);
  found_entry e;
  EXPECT_EQ(v.find(700, "x", e), fat_internal_error);  // a start cluster past the volume
  // Data clusters start at 2, so 1 is as invalid a start as 700.
  EXPECT_EQ(v.find(1, "x", e), fat_internal_error);
}

TEST(directory_table, a_create_touches_only_the_sectors_it_writes) {
  // Each name has 32 characters and takes 4 entries. 1999 sets fill 7996 entries, and the 125
  // clusters they need have room for 8000.
  test_volume v(small_fat32);
  char name[64];
  // 1999 sets of 4 entries leave room for one more in the last cluster.
  for (int i = 0; i < 1999; ++i) {
    std::snprintf(name, sizeof name, "a file with a long name %04d.bin", i);
    ASSERT_EQ(v.create(0, name), fat_ok);
  }
  // Frees entries 2000 to 2003, which lie in one sector. The index built after the remount has to
  // find this gap on the disk.
  ASSERT_EQ(v.remove(0, "a file with a long name 0500.bin"), fat_ok);
  v.cache_bytes = 32 * 512;  // far less than the directory: a second pass would show
  v.remount();
  found_entry e;
  // Indexing reads each cluster (4 sectors) in one request.
  ASSERT_EQ(v.find(0, "a file with a long name 1998.bin", e), fat_ok);
  const io_counters before = v.cache->counters();
  // One request for each of the 125 clusters, with 2 to spare for other reads such as the FAT.
  EXPECT_LE(before.read_requests, 7996u / 64u + 1u + 2u);
  // One set in the freed run in the middle, one at the end of the directory.
  ASSERT_EQ(v.create(0, "a file with a long name 5000.bin", &e), fat_ok);
  ASSERT_EQ(v.create(0, "a file with a long name 5001.bin"), fat_ok);
  // The neighbours on both sides of the refilled gap must still be found, and from the index: a
  // new scan of some 500 sectors would break the read limit below.
  EXPECT_EQ(v.find(0, "a file with a long name 0499.bin", e), fat_ok);
  EXPECT_EQ(v.find(0, "A FILE WITH A LONG NAME 0501.BIN", e), fat_ok);
  // Writes still waiting in the cache would be missing from the counters.
  ASSERT_EQ(v.cache->flush(), fat_ok);
  const io_counters after = v.cache->counters();
  EXPECT_LE(after.sectors_written - before.sectors_written, 4u);
  EXPECT_LE(after.sectors_read - before.sectors_read, 4u);
}

TEST(directory_table, indexes_of_many_directories_stay_right) {
  test_volume v(small_fat16);
  std::vector<std::uint32_t> dirs;
  // Eight directories more than kept_indexes, so the table cannot hold an index for each and must
  // stay right when one is built again.
  for (std::size_t i = 0; i < directory_table::kept_indexes + 8; ++i) {
    dirs.push_back(v.make_named_directory(0, "directory number " + std::to_string(i)));
    ASSERT_EQ(v.create(dirs.back(), "file in directory " + std::to_string(i)), fat_ok);
  }
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    ASSERT_EQ(v.create(dirs[i], "second file " + std::to_string(i)), fat_ok);
    found_entry e;
    EXPECT_EQ(v.find(dirs[i], "file in directory " + std::to_string(i), e), fat_ok) << i;
    // The name belongs to the next directory; finding it here would mean that the index of another
    // directory was used.
    EXPECT_EQ(v.find(dirs[i], "file in directory " + std::to_string(i + 1), e), fat_no_file);
    std::string name;
    // The lookup the other way round: from a directory's start cluster to its entry and its name
    // in the parent.
    ASSERT_EQ(v.directories->find_cluster(0, dirs[i], e, name), fat_ok);
    EXPECT_EQ(name, "directory number " + std::to_string(i));
    EXPECT_EQ(entry_cluster(e.raw, fat16), dirs[i]);
  }
  std::string name;
  found_entry e;
  // Cluster 599 is inside the volume but no entry of the root starts there, so the answer is a
  // plain fat_no_file and not an error.
  EXPECT_EQ(v.directories->find_cluster(0, 599, e, name), fat_no_file);
}

}  // namespace
}  // namespace zq5::securedisk

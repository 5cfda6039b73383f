// SPDX-License-Identifier: Apache-2.0
// Check and repair: damage made by hand on volumes of each type is found and counted, fsck.fat
// agrees that it is damage, and after the repair fsck.fat finds the volume clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/byte_order.h"
#include "format_check_support.h"
#include "securedisk/fat_layout.h"

namespace zq5::securedisk::testing {
namespace {

// Runs fat_check over FAT12, FAT16 and FAT32 volumes, comparing its report with counts worked out
// by hand. A populated_volume is formatted and filled through the engine, then a raw_volume edits
// or reads the same sparse_disk directly. Since both work on one disk, the engine is remounted
// between its own file access and raw edits or counts. The damage table pairs each edit with the
// report it must cause, and its test then goes through check, repair, second check and read-back.
// The other tests cover clean volumes, random tables, long writes and drives that cannot be
// checked.
struct volume_kind {
  const char* name;
  // With one sector per cluster this bounds the cluster count, and the count decides the FAT
  // width: below 4085 is FAT12, below 65525 FAT16, anything more FAT32.
  std::uint32_t sectors;  // of 512 bytes, in clusters of 512 bytes
  int bits;
};
// 67000 leaves FAT32 little room: the two FATs alone take over 1000 sectors, and the clusters left
// must still number at least 65525.
const volume_kind kinds[] = {{"FAT12", 4000, 12}, {"FAT16", 8400, 16}, {"FAT32", 67000, 32}};

// A formatted volume holding
//   /A.BIN (3000 bytes), /B.BIN (700), /SUB/C.BIN (3000), /Long directory name/D.BIN (1000)
// with the engine unmounted, so that the test can change the disk underneath.
class populated_volume {
 public:
  // Failures here use EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit populated_volume(const volume_kind& kind) : disk(kind.sectors, 512), bind(disk) {
    EXPECT_EQ(fat_make_fs(0, 1, 512), fat_ok);
    // The damage cases index into these chains: 3000 bytes fill six clusters, 700 and 1000 bytes
    // two each.
    EXPECT_EQ(write_file("/A.BIN", pattern(3000, 1)), fat_ok);
    EXPECT_EQ(write_file("/B.BIN", pattern(700, 2)), fat_ok);
    EXPECT_EQ(fat_make_dir("/SUB"), fat_ok);
    EXPECT_EQ(write_file("/SUB/C.BIN", pattern(3000, 3)), fat_ok);
    EXPECT_EQ(fat_make_dir("/Long directory name"), fat_ok);
    EXPECT_EQ(write_file("/Long directory name/D.BIN", pattern(1000, 4)), fat_ok);
    bind.remount();
  }

  // Free FAT entries counted straight off the disk.
  std::uint32_t free_entries() {
    raw_volume v(disk, 0);
    std::uint32_t n = 0;
    // Cluster numbers start at 2, so the last one is clusters + 1. An entry of 0 marks a free
    // cluster.
    for (std::uint32_t c = 2; c < v.clusters + 2; ++c) n += v.fat_get(c) == 0 ? 1 : 0;
    return n;
  }

  // Must stay declared before bind, which is constructed from it; members are built in this order
  // and destroyed in reverse.
  sparse_disk disk;
  bound_disk bind;
};

// Takes the name as stored on disk, 11 characters padded with spaces and without a dot. A dir of 0
// searches the root directory. Writes through the returned pointer change the volume itself, which
// the damage cases rely on.
std::uint8_t* entry_of(raw_volume& v, const char* name, std::uint32_t dir = 0) {
  std::uint8_t* e = v.find_entry(name, dir);
  EXPECT_NE(e, nullptr) << name;
  return e;
}
// Lists a file's clusters in chain order, so element 0 is the one its entry names. Call it before
// damaging the entry or the chain, as afterwards the old clusters can no longer be found this way.
std::vector<std::uint32_t> chain_of(raw_volume& v, const char* name, std::uint32_t dir = 0) {
  return v.chain(raw_volume::entry_cluster(entry_of(v, name, dir)));
}

// The damage functions capture nothing, which is what lets the lambdas in the table convert to
// plain function pointers.
struct damage_case {
  const char* name;
  // Damages the volume and returns what a check should report (free_clusters aside).
  fat_check_report (*damage)(raw_volume& v);
  // Its contents are read before the damage and compared after the repair, so pick a file whose
  // data the repair has no reason to cut.
  const char* intact;  // a file the repair must leave whole
  // Set for damage to FSInfo, a sector that only FAT32 volumes have.
  bool fat32_only;
};

// Counters a case does not name keep their defaults and are compared too, so a case also fails
// when the check reports a second kind of damage for the same fault.
const damage_case damage_cases[] = {
    {"lost chain and a lone lost cluster",
     [](raw_volume& v) {
       // The top three clusters must be free beforehand. The first two become one chain and the
       // last a chain of its own, giving 2 chains and 3 clusters.
       const std::uint32_t last = v.clusters + 1;
       v.fat_set(last - 2, last - 1);
       v.fat_set(last - 1, v.end_mark());
       v.fat_set(last, v.end_mark());
       return fat_check_report{.lost_chains = 2, .lost_clusters = 3};
     },
     "/A.BIN", false},
    {"lost clusters linked in a ring",
     [](raw_volume& v) {
       const std::uint32_t last = v.clusters + 1;
       // No cluster of a ring is its start, yet it must count as one lost chain. The loops counter
       // stays 0, because no directory entry leads here.
       v.fat_set(last - 1, last);
       v.fat_set(last, last - 1);
       return fat_check_report{.lost_chains = 1, .lost_clusters = 2};
     },
     "/A.BIN", false},
    {"two files starting at the same cluster",
     [](raw_volume& v) {
       // Read before the entry is redirected; afterwards the same call would return A's chain. B's
       // two old clusters become the lost chain.
       const auto b = chain_of(v, "B       BIN");
       raw_volume::set_entry_cluster(entry_of(v, "B       BIN"), chain_of(v, "A       BIN")[0]);
       return fat_check_report{.lost_chains = 1,
                               .lost_clusters = static_cast<std::uint32_t>(b.size()),
                               .cross_links = 1};
     },
     "/A.BIN", false},
    {"a chain running into another file's chain",
     [](raw_volume& v) {
       const auto b = chain_of(v, "B       BIN");
       // B keeps its first cluster and then joins A at its fourth, which leaves only b[1] lost.
       v.fat_set(b[0], chain_of(v, "A       BIN")[3]);
       return fat_check_report{.lost_chains = 1, .lost_clusters = 1, .cross_links = 1};
     },
     "/A.BIN", false},
    {"a chain that comes back on itself",
     [](raw_volume& v) {
       const auto a = chain_of(v, "A       BIN");
       // The chain runs a[0] to a[3] and back to a[1], cutting off a[4] and a[5]. The chain is now
       // too short for 3000 bytes, but only the loop is to be reported, not a size mismatch as
       // well.
       v.fat_set(a[3], a[1]);
       return fat_check_report{.lost_chains = 1, .lost_clusters = 2, .loops = 1};
     },
     "/SUB/C.BIN", false},
    {"a link beyond the last cluster",
     [](raw_volume& v) {
       const auto a = chain_of(v, "A       BIN");
       // The last valid number is clusters + 1. Even on FAT12 the value stays below 4010, under
       // the bad mark 0xFF7, so it reads as a link and not as a mark.
       v.fat_set(a[2], v.clusters + 10);
       return fat_check_report{.lost_chains = 1, .lost_clusters = 3, .bad_links = 1};
     },
     "/B.BIN", false},
    {"a link to a free cluster",
     [](raw_volume& v) {
       const auto a = chain_of(v, "A       BIN");
       // This frees a[2] itself while a[1] still points to it, so the bad link is the one from
       // a[1]. Being free, a[2] is not among the lost clusters; a[3] to a[5] are.
       v.fat_set(a[2], 0);
       return fat_check_report{.lost_chains = 1, .lost_clusters = 3, .bad_links = 1};
     },
     "/B.BIN", false},
    {"a link to a bad cluster",
     [](raw_volume& v) {
       const auto a = chain_of(v, "A       BIN");
       // As with the free cluster, a[2] takes the mark and a[1] holds the bad link, leaving a[3]
       // to a[5] lost.
       v.fat_set(a[2], v.bad_mark());
       return fat_check_report{.lost_chains = 1, .lost_clusters = 3, .bad_links = 1};
     },
     "/B.BIN", false},
    {"a size beyond the chain",
     [](raw_volume& v) {
       // 10000 bytes need 20 clusters and the chain has six.
       raw_volume::set_entry_size(entry_of(v, "A       BIN"), 10000);
       return fat_check_report{.size_mismatches = 1};
     },
     "/B.BIN", false},
    {"a chain beyond the size",
     [](raw_volume& v) {
       // 600 bytes need two clusters. The other four still hang on A's chain, so they are surplus
       // and not lost.
       raw_volume::set_entry_size(entry_of(v, "A       BIN"), 600);
       return fat_check_report{.size_mismatches = 1};
     },
     "/B.BIN", false},
    {"a size without a cluster",
     [](raw_volume& v) {
       const auto b = chain_of(v, "B       BIN");
       // The entry still says 700 bytes, so a file without a cluster counts as a size mismatch,
       // unlike the directory without one further down, which counts as a bad link.
       raw_volume::set_entry_cluster(entry_of(v, "B       BIN"), 0);
       return fat_check_report{.lost_chains = 1,
                               .lost_clusters = static_cast<std::uint32_t>(b.size()),
                               .size_mismatches = 1};
     },
     "/A.BIN", false},
    {"a directory starting beyond the last cluster",
     [](raw_volume& v) {
       std::uint8_t* sub = entry_of(v, "SUB        ");
       const auto dir = v.chain(raw_volume::entry_cluster(sub));
       // C must be looked up while SUB can still be reached. Once the directory is cut off,
       // nothing leads to C either, so the directory's chain and C's are two separate lost chains.
       const auto c = chain_of(v, "C       BIN", dir[0]);
       raw_volume::set_entry_cluster(sub, v.clusters + 10);
       return fat_check_report{.lost_chains = 2,
                               .lost_clusters = static_cast<std::uint32_t>(dir.size() + c.size()),
                               .bad_links = 1};
     },
     "/A.BIN", false},
    {"a long-named directory without a cluster",
     [](raw_volume& v) {
       // The short alias stored beside the long name; raw lookups go by this form.
       std::uint8_t* sub = entry_of(v, "LONGDI~1   ");
       const auto dir = v.chain(raw_volume::entry_cluster(sub));
       const auto d = chain_of(v, "D       BIN", dir[0]);
       raw_volume::set_entry_cluster(sub, 0);
       return fat_check_report{.lost_chains = 2,
                               .lost_clusters = static_cast<std::uint32_t>(dir.size() + d.size()),
                               .bad_links = 1};
     },
     "/SUB/C.BIN", false},
    {"a subdirectory entry naming its own directory",
     [](raw_volume& v) {
       const std::uint32_t sub = raw_volume::entry_cluster(entry_of(v, "SUB        "));
       std::uint8_t* c = entry_of(v, "C       BIN", sub);
       const auto lost = v.chain(raw_volume::entry_cluster(c));
       c[ondisk::entry_attributes] = ondisk::attr_directory;
       // C's entry now names the directory that contains it, so a walk that entered it would never
       // end. It is to be reported as a cross link, since SUB's cluster is already taken, and C's
       // former data becomes lost.
       raw_volume::set_entry_cluster(c, sub);
       return fat_check_report{.lost_chains = 1,
                               .lost_clusters = static_cast<std::uint32_t>(lost.size()),
                               .cross_links = 1};
     },
     "/A.BIN", false},
    {"a directory chain that loops",
     [](raw_volume& v) {
       const auto dir = v.chain(raw_volume::entry_cluster(entry_of(v, "SUB        ")));
       // Every cluster of the directory is reached before the loop closes, so nothing is lost and
       // C.BIN must survive the repair.
       v.fat_set(dir.back(), dir[0]);
       return fat_check_report{.loops = 1};
     },
     "/SUB/C.BIN", false},
    {"a wrong free count in FSInfo",
     [](raw_volume& v) {
       std::uint8_t* info = v.disk.sector(v.fsinfo) + ondisk::fsinfo_free_count;
       // Five too many in the stored little-endian count; the FAT itself stays correct.
       crypto::put_le32(crypto::get_le32(info) + 5, info);
       return fat_check_report{.free_count_wrong = true};
     },
     "/A.BIN", true},
};

// Leaves out free_clusters and repaired, which the damage functions do not predict; the callers
// test those themselves.
void expect_same_findings(const fat_check_report& got, const fat_check_report& want) {
  EXPECT_EQ(got.lost_chains, want.lost_chains);
  EXPECT_EQ(got.lost_clusters, want.lost_clusters);
  EXPECT_EQ(got.cross_links, want.cross_links);
  EXPECT_EQ(got.loops, want.loops);
  EXPECT_EQ(got.bad_links, want.bad_links);
  EXPECT_EQ(got.size_mismatches, want.size_mismatches);
  EXPECT_EQ(got.free_count_wrong, want.free_count_wrong);
}

TEST(fat_check, finds_and_repairs_damage) {
  const bool tools = have_tool("fsck.fat");
  for (const volume_kind& kind : kinds) {
    for (const damage_case& c : damage_cases) {
      if (c.fat32_only && kind.bits != 32) continue;
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      // Built anew for each case so that damage does not add up.
      populated_volume vol(kind);
      raw_volume raw(vol.disk, 0);
      ASSERT_EQ(raw.bits, static_cast<std::uint32_t>(kind.bits));
      std::vector<std::uint8_t> intact;
      ASSERT_EQ(read_file(c.intact, intact), fat_ok);
      // The read above went through the engine. Remounting before the raw edits keeps it from
      // answering with sectors it held from before the damage.
      vol.bind.remount();
      const fat_check_report expected = c.damage(raw);
      const auto damaged = vol.disk.contents();

      fat_check_report found;
      ASSERT_EQ(fat_check(0, false, found), fat_ok);
      expect_same_findings(found, expected);
      EXPECT_TRUE(found.damaged());
      EXPECT_FALSE(found.repaired);
      EXPECT_EQ(vol.disk.contents(), damaged);  // a check alone writes nothing
      temp_dir tmp;
      const std::string image = tmp.file("volume.img");
      if (tools) {
        vol.disk.save(image);
        const fsck_view before = run_fsck(image);
        // fsck.fat exits with 0 only when it finds no errors, so this confirms that the hand-made
        // damage is real.
        EXPECT_NE(before.status, 0) << before.output;
      }

      fat_check_report repair;
      ASSERT_EQ(fat_check(0, true, repair), fat_ok);
      // A repairing run reports what it found, not what remains, hence the same expectation as for
      // the check alone.
      expect_same_findings(repair, expected);
      EXPECT_TRUE(repair.repaired);
      fat_check_report after;
      ASSERT_EQ(fat_check(0, false, after), fat_ok);
      EXPECT_FALSE(after.damaged());
      EXPECT_EQ(after.free_clusters, repair.free_clusters);
      vol.bind.remount();
      // The repair's free count must describe the volume as it stands afterwards, so it is
      // compared with the entries on the disk.
      EXPECT_EQ(repair.free_clusters, vol.free_entries());
      std::vector<std::uint8_t> back;
      EXPECT_EQ(read_file(c.intact, back), fat_ok);
      EXPECT_EQ(back, intact);
      if (tools) {
        vol.disk.save(image);
        const fsck_view repaired = run_fsck(image);
        EXPECT_EQ(repaired.status, 0) << repaired.output;
      }
    }
  }
}

TEST(fat_check, clean_volume_is_left_alone) {
  for (const volume_kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    populated_volume vol(kind);
    const auto before = vol.disk.contents();
    fat_check_report report;
    ASSERT_EQ(fat_check(0, false, report), fat_ok);
    EXPECT_FALSE(report.damaged());
    EXPECT_EQ(report.free_clusters, vol.free_entries());
    // Asking for a repair when nothing is wrong must neither write to the disk nor claim a repair.
    ASSERT_EQ(fat_check(0, true, report), fat_ok);
    EXPECT_FALSE(report.damaged());
    EXPECT_FALSE(report.repaired);
    EXPECT_EQ(vol.disk.contents(), before);
  }
}

// A FAT of random values outside the directories' chains (so that no file data is read as
// entries): every chain ends somewhere, so the check ends, and after the repair nothing is left
// for it or fsck.fat to find.
TEST(fat_check, random_fat_is_repaired) {
  for (const volume_kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    populated_volume vol(kind);
    raw_volume raw(vol.disk, 0);
    // Indexed by cluster number, so slots 0 and 1 are unused.
    std::vector<bool> directory(raw.clusters + 2);
    for (const char* name : {"SUB        ", "LONGDI~1   "}) {
      for (std::uint32_t c : chain_of(raw, name)) directory[c] = true;
    }
    // Only FAT32 keeps the root directory in a cluster chain; overwriting it would lose the whole
    // tree.
    for (std::uint32_t c : raw.chain(raw.root_cluster)) directory[c] = true;
    const auto noise = pattern(std::size_t{raw.clusters} * 4, raw.clusters);
    for (std::uint32_t c = 2; c < raw.clusters + 2; ++c) {
      if (directory[c]) continue;
      // Each cluster draws its own four bytes of noise; cluster 5, for example, uses bytes 12 to
      // 15.
      const std::uint32_t r = crypto::get_le32(noise.data() + std::size_t{c - 2} * 4);
      // Mostly links into the volume, with free, bad and end marks among them.
      const std::uint32_t value = r % 8 == 0   ? 0
                                  : r % 8 == 1 ? raw.bad_mark()
                                  : r % 8 == 2 ? raw.end_mark()
                                               : r % (raw.clusters + 16);
      // The remainder reaches clusters + 15, so up to 14 of the link values lie past the last
      // cluster, clusters + 1.
      raw.fat_set(c, value);
    }
    fat_check_report report;
    ASSERT_EQ(fat_check(0, false, report), fat_ok);
    EXPECT_TRUE(report.damaged());
    ASSERT_EQ(fat_check(0, true, report), fat_ok);
    EXPECT_TRUE(report.repaired);
    // The same report was filled by two damaged runs, so this also needs fat_check to start its
    // counts afresh.
    ASSERT_EQ(fat_check(0, false, report), fat_ok);
    EXPECT_FALSE(report.damaged());
    if (have_tool("fsck.fat")) {
      temp_dir tmp;
      vol.disk.save(tmp.file("volume.img"));
      const fsck_view after = run_fsck(tmp.file("volume.img"));
      EXPECT_EQ(after.status, 0) << after.output;
    }
  }
}

// Long writes claim the free clusters after a chain's end in runs: around a hole and past taken
// clusters, on every FAT width (FAT12 entries straddle sectors), the chain is the one cluster-by-
// cluster allocation gives, the data reads back and the volume checks clean.
TEST(fat_check, long_writes_claim_runs_around_taken_clusters) {
  for (const volume_kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    populated_volume p(kind);
    std::vector<std::uint32_t> hole;
    {
      raw_volume v(p.disk, 0);
      // Noted before the removal, after which the entry can no longer be looked up.
      hole = chain_of(v, "B       BIN");
    }
    // Counted while B still exists; its clusters are added back in the sum at the end.
    const std::uint32_t free_before = p.free_entries();
    ASSERT_EQ(fat_remove("/B.BIN"), fat_ok);
    // Sizes that start and end inside sectors, so runs meet cached partial sectors.
    const std::vector<std::uint8_t> data = pattern(300 * 512 + 77, 9);
    // Pieces of 31245 bytes make five writes for the 153677 bytes, each starting 13 bytes further
    // into a sector than the one before.
    ASSERT_EQ(write_file("/BIG.BIN", data, 61 * 512 + 13), fat_ok);
    p.bind.remount();
    std::vector<std::uint8_t> back;
    ASSERT_EQ(read_file("/BIG.BIN", back), fat_ok);
    EXPECT_EQ(back, data);

    raw_volume v(p.disk, 0);
    const std::vector<std::uint32_t> chain =
        v.chain(raw_volume::entry_cluster(entry_of(v, "BIG     BIN")), 1000);
    // 300 full clusters and one for the remaining 77 bytes.
    ASSERT_EQ(chain.size(), 301u);
    // From its first cluster on, the chain takes every cluster no other file holds, in
    // ascending order. FAT12 and FAT16 keep no hint across a mount, so their search starts at
    // cluster 2 and the chain begins in the hole B left; FAT32's starts after FSInfo's hint.
    std::vector<std::uint32_t> expected;
    for (std::uint32_t c = chain[0]; expected.size() < chain.size() && c < v.clusters + 2; ++c) {
      // Skips clusters held by others. A free cluster that the chain passed over is kept in the
      // expected list and makes the comparison fail.
      if (v.fat_get(c) != 0 && std::find(chain.begin(), chain.end(), c) == chain.end()) continue;
      expected.push_back(c);
    }
    EXPECT_EQ(chain, expected);
    if (kind.bits != 32) {
      EXPECT_EQ(std::vector<std::uint32_t>(chain.begin(), chain.begin() + hole.size()), hole);
    }
    // B gives back two clusters and BIG takes 301, a net loss of 299. This also holds the root
    // directory to its old size.
    EXPECT_EQ(p.free_entries(), free_before + hole.size() - chain.size());
    fat_check_report report;
    EXPECT_EQ(fat_check(0, false, report), fat_ok);
    EXPECT_FALSE(report.damaged());
  }
}

TEST(fat_check, results_for_drives_it_cannot_check) {
  fat_check_report report;
  {
    sparse_disk blank(8400, 512);
    bound_disk bind(blank);
    // The three results differ by how far the call gets: a number out of range, a valid number
    // with no disk attached, and a disk without a volume.
    EXPECT_EQ(fat_check(4, false, report), fat_invalid_drive);
    EXPECT_EQ(fat_check(1, false, report), fat_not_enabled);
    EXPECT_EQ(fat_check(0, false, report), fat_no_filesystem);
  }
  sparse_disk disk(8400, 512);
  bound_disk bind(disk);
  ASSERT_EQ(fat_make_fs(0, 1, 512), fat_ok);
  // Set only after formatting, which has to write.
  disk.write_protected = true;
  ASSERT_EQ(disk_attach(0, std::make_unique<sparse_disk_binding>(disk)), 0);
  bind.remount();
  EXPECT_EQ(fat_check(0, false, report), fat_ok);
  // The volume is undamaged, yet asking for a repair is refused on a protected disk, while the
  // plain check above succeeds.
  EXPECT_EQ(fat_check(0, true, report), fat_write_protected);
}

}  // namespace
}  // namespace zq5::securedisk::testing

// SPDX-License-Identifier: Apache-2.0
// Hostile volumes and failing disks: damaged boot sectors, FATs, FSInfo and directories give
// result codes (no crash, hang or write outside the volume); write faults and power cuts
// leave a volume that mounts, with at most lost clusters, and closed files intact.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fat_test_support.h"

namespace zq5::securedisk::testing {
namespace {

// Stores the low 16 bits of v at byte offset at, low byte first, as FAT and MBR fields are laid
// out. Higher bits are dropped, which put32 relies on when it passes v whole. The offset is not
// checked, so at + 1 must lie inside d.
void put16(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  d[at] = static_cast<std::uint8_t>(v);
  d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Two put16 calls, low half first: 0x7FFFFFFF is stored as FF FF FF 7F.
void put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  put16(d, at, v);
  put16(d, at + 2, v >> 16);
}

// Lists every directory and reads every file reachable from the root, with bounds so that a
// damaged volume cannot make the walk itself endless. Returns the number of objects seen.
int walk(const std::string& dir, int depth, int& budget) {
  // Depth stops a directory that contains itself. The budget is one counter shared by reference
  // across the whole recursion, so wide and deep damage together still end.
  if (depth > 8 || budget <= 0) return 0;
  auto d = std::make_unique<fat_dir>();
  if (fat_open_dir(*d, dir.c_str()) != fat_ok) return 0;
  int seen = 0;
  // Children are gathered first and visited after the listing ends, so no child is opened while
  // this directory is still being read.
  std::vector<std::pair<std::string, bool>> children;
  // At most 300 reads for one directory, and each read also costs one unit of the shared budget,
  // even when it fails.
  for (int i = 0; i < 300 && --budget > 0; ++i) {
    fat_file_info info;
    // An empty short name marks the end of the directory; an error ends the listing too, but the
    // children found so far are still visited.
    if (fat_read_dir(*d, info) != fat_ok || info.short_name[0] == 0) break;
    ++seen;
    const std::string name = info.long_name[0] ? info.long_name : info.short_name;
    // Following the dot entries would lead back to this directory or its parent. They are already
    // counted in seen at this point.
    if (name == "." || name == "..") continue;
    children.emplace_back(dir + "/" + name, (info.attr & fat_attr_directory) != 0);
  }
  std::vector<std::uint8_t> buf(8192);
  for (const auto& [path, is_dir] : children) {
    if (is_dir) {
      seen += walk(path, depth + 1, budget);
      continue;
    }
    auto f = std::make_unique<fat_file>();
    if (fat_open(*f, path.c_str(), fat_mode_read) != fat_ok) continue;
    std::uint32_t n = 0;
    // Reads up to 64 blocks of 8192 bytes, 512 KiB in all, so a looped chain under a huge file
    // size cannot keep it going. The reads themselves are the work, hence the empty body.
    for (int k = 0; k < 64 && fat_read(*f, buf.data(), 8192, n) == fat_ok && n > 0; ++k) {
    }
    (void)fat_seek(*f, 0xFFFFFFF0u);
    (void)fat_close(*f);
  }
  return seen;
}

// Exercises every operation on whatever volume drive 0 holds.
void use_volume() {
  // The results below are dropped on purpose: on a damaged volume each call may succeed or fail.
  // What matters is that the calls return, and that the caller then finds the bytes around the
  // volume unchanged.
  int budget = 2000;
  walk("0:", 0, budget);
  char cwd[300];
  (void)fat_get_cwd(cwd, sizeof cwd);
  std::uint32_t free_clusters = 0;
  fat_volume* fs = nullptr;
  (void)fat_get_free("0:/", free_clusters, fs);
  (void)write_file("/new file with a long name.txt", pattern(9000, 1), 1000);
  (void)fat_make_dir("/new dir");
  (void)write_file("/new dir/x.bin", pattern(3000, 2));
  (void)fat_rename("/new dir", "/renamed dir");
  (void)fat_change_dir("/renamed dir");
  (void)fat_get_cwd(cwd, sizeof cwd);
  (void)fat_change_dir("/");
  // The first walk may have spent the budget, so the second one, over the changed tree, gets a
  // fresh one.
  budget = 2000;
  walk("0:", 0, budget);
  (void)fat_remove("/renamed dir/x.bin");
  (void)fat_remove("/renamed dir");
  (void)fat_remove("/new file with a long name.txt");
}

// A populated FAT12 volume at sector 63 behind an MBR, with guard sectors after it, so that a
// write outside the volume shows up.
struct populated_disk {
  std::vector<std::uint8_t> bytes;
  // Sector of the boot sector. The next fields hold sector numbers counted from the start of the
  // disk, not from here: the tests multiply them by 512 and index bytes directly.
  std::uint32_t vol_start = 63;
  std::uint32_t vol_end = 0;  // sectors
  std::uint32_t fat_start = 0;
  std::uint32_t root_start = 0;
  std::uint32_t data_start = 0;
  // Sectors per cluster, needed to turn a cluster number into a disk position.
  std::uint32_t spc = 0;
};

// Formats and fills a RAM disk through the engine, then copies out its bytes and the layout the
// engine reports. The tests damage copies of the result, so the slow filling happens once for each
// test.
populated_disk make_populated(std::uint32_t sectors = 3000) {
  populated_disk p;
  ram_volume rv(sectors);
  EXPECT_EQ(fat_make_fs(0, 0, 1024), fat_ok);
  EXPECT_EQ(fat_make_dir("/dir"), fat_ok);
  EXPECT_EQ(fat_make_dir("/dir/sub dir"), fat_ok);
  EXPECT_EQ(write_file("/small.txt", pattern(100, 1)), fat_ok);
  // With the 1024-byte clusters asked for above, 20000 bytes take 20 clusters, long enough for the
  // chain cases to change links at c + 1, c + 2 and c + 3.
  EXPECT_EQ(write_file("/A longer file name.bin", pattern(20000, 2)), fat_ok);
  // Each name needs a long entry besides its short one, so 40 files take at least 80 entries of 32
  // bytes, 2560 bytes, and /dir spreads over several clusters.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(write_file("/dir/entry " + std::to_string(i) + ".txt", pattern(700, 3)), fat_ok);
  }
  EXPECT_EQ(write_file("/dir/sub dir/deep.dat", pattern(5000, 4)), fat_ok);
  std::uint32_t n = 0;
  fat_volume* fs = nullptr;
  // Called for fs: the volume object carries the geometry that the damage cases use to find their
  // targets.
  EXPECT_EQ(fat_get_free("", n, fs), fat_ok);
  p.fat_start = fs->geometry().fat_start;
  p.root_start = fs->geometry().root_start;
  p.data_start = fs->geometry().data_start;
  p.spc = fs->geometry().cluster_sectors;
  p.vol_end =
      fs->geometry().data_start + fs->geometry().cluster_count * fs->geometry().cluster_sectors;
  p.bytes = rv.disk.bytes();
  // Shrink the MBR entry so that guard sectors follow the volume; the BPB keeps its total.
  p.bytes.resize(p.bytes.size() + 64 * 512, 0xA5);
  return p;
}

// Compares the gap between the MBR and the volume, and the 64 guard sectors at the end. Sector 0
// and the volume itself are not compared. The before argument must be taken after the damage is
// applied, so that only the engine's own writes can differ.
void expect_outside_unchanged(const populated_disk& before,
                              const std::vector<std::uint8_t>& after) {
  // The comparisons below take iterators at the same offsets in both buffers, so unequal sizes
  // must end the helper here.
  ASSERT_EQ(before.bytes.size(), after.size());
  const std::size_t s0 = std::size_t{before.vol_start} * 512;
  EXPECT_TRUE(std::equal(after.begin() + 512, after.begin() + static_cast<long>(s0),
                         before.bytes.begin() + 512))
      << "write between the MBR and the volume";
  const std::size_t total = after.size();
  // The 64 sectors must match what make_populated appends; change both together.
  const std::size_t guard = total - 64 * 512;
  EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(guard), after.end(),
                         before.bytes.begin() + static_cast<long>(guard)))
      << "write after the volume";
}

// One way to spoil a disk: what labels a failure, apply edits the private copy it is given.
struct damage {
  const char* what;
  std::function<void(populated_disk&)> apply;
};

// Table-driven: each case spoils one thing in a fresh copy of the same disk, then runs every
// operation on it. The lambdas capture the offsets below by reference, so these must outlive the
// loop.
TEST(fat_hostile, damaged_volumes_give_codes_and_stay_inside) {
  const populated_disk base = make_populated();
  // Byte offset of the boot sector, 63 * 512 = 32256; the BPB cases add field offsets to it.
  const std::size_t bs = std::size_t{base.vol_start} * 512;
  const std::size_t fat = std::size_t{base.fat_start} * 512;
  const std::size_t root = std::size_t{base.root_start} * 512;
  // Sets one 12-bit entry in the FAT at fat_start. Two entries share three bytes, so entry cl
  // starts at byte cl + cl / 2. Entry 4 takes byte 6 and the low half of byte 7; entry 5 takes the
  // high half of byte 7 and byte 8.
  auto fat12_set = [](populated_disk& p, std::uint32_t cl, std::uint32_t v) {
    for (std::size_t at : {std::size_t{p.fat_start} * 512}) {
      const std::size_t o = at + cl + cl / 2;
      if (cl & 1) {
        // An odd entry starts in the high half of its first byte; the low half belongs to the
        // entry before it and is kept.
        p.bytes[o] = static_cast<std::uint8_t>((p.bytes[o] & 0x0F) | ((v << 4) & 0xF0));
        p.bytes[o + 1] = static_cast<std::uint8_t>(v >> 4);
      } else {
        p.bytes[o] = static_cast<std::uint8_t>(v);
        // For an even entry the high half of the second byte belongs to the next entry and is
        // kept.
        p.bytes[o + 1] = static_cast<std::uint8_t>((p.bytes[o + 1] & 0xF0) | ((v >> 8) & 0x0F));
      }
    }
  };
  // Root entries: find the short entry of a name.
  auto entry_of = [root](populated_disk& p, const char* sfn) -> std::size_t {
    // Compares the 11 name bytes as stored: base name padded to eight, extension to three, no dot.
    // A name that is not found gives the first root entry.
    for (std::size_t i = 0; i < 512; ++i) {
      if (std::memcmp(p.bytes.data() + root + i * 32, sfn, 11) == 0) return root + i * 32;
    }
    return root;
  };
  const damage cases[] = {
      {"bytes per sector 0", [&](populated_disk& p) { put16(p.bytes, bs + 11, 0); }},
      {"bytes per sector 1024", [&](populated_disk& p) { put16(p.bytes, bs + 11, 1024); }},
      {"sectors per cluster 3", [&](populated_disk& p) { p.bytes[bs + 13] = 3; }},
      {"sectors per cluster 0", [&](populated_disk& p) { p.bytes[bs + 13] = 0; }},
      {"no FATs", [&](populated_disk& p) { p.bytes[bs + 16] = 0; }},
      {"three FATs", [&](populated_disk& p) { p.bytes[bs + 16] = 3; }},
      {"root entries not whole sectors", [&](populated_disk& p) { put16(p.bytes, bs + 17, 500); }},
      {"no root entries", [&](populated_disk& p) { put16(p.bytes, bs + 17, 0); }},
      {"total sectors 0", [&](populated_disk& p) { put16(p.bytes, bs + 19, 0); }},
      {"total beyond the disk",
       [&](populated_disk& p) {
         // The 16-bit total has to be 0 for the 32-bit total at offset 32 to count.
         put16(p.bytes, bs + 19, 0);
         put32(p.bytes, bs + 32, 0x7FFFFFFF);
       }},
      {"reserved 0", [&](populated_disk& p) { put16(p.bytes, bs + 14, 0); }},
      {"huge reserved", [&](populated_disk& p) { put16(p.bytes, bs + 14, 0xFFFF); }},
      {"FAT too small", [&](populated_disk& p) { put16(p.bytes, bs + 22, 1); }},
      {"FAT size huge", [&](populated_disk& p) { put16(p.bytes, bs + 22, 0xFFFF); }},
      {"no signature", [&](populated_disk& p) { p.bytes[bs + 510] = 0; }},
      {"MBR entry beyond the disk",
       [&](populated_disk& p) { put32(p.bytes, 446 + 8, 0xFFFFFF00); }},
      {"cyclic file chain",
       [&](populated_disk& p) {
         const std::size_t e = entry_of(p, "ALONGE~1BIN");
         // Bytes 26 and 27 of an entry hold the low 16 bits of its first cluster, which is the
         // whole number on FAT12.
         const std::uint32_t c = p.bytes[e + 26] | p.bytes[e + 27] << 8;
         // The file was written in one go on a nearly empty volume; with its clusters in a row the
         // chain becomes c, c + 1, c + 2, c and so on without end.
         fat12_set(p, c + 2, c);
       }},
      {"chain into cluster 1",
       [&](populated_disk& p) {
         const std::size_t e = entry_of(p, "ALONGE~1BIN");
         const std::uint32_t c = p.bytes[e + 26] | p.bytes[e + 27] << 8;
         // Data clusters are numbered from 2, so 1 is no valid link.
         fat12_set(p, c + 1, 1);
       }},
      {"chain beyond the FAT",
       [&](populated_disk& p) {
         const std::size_t e = entry_of(p, "ALONGE~1BIN");
         const std::uint32_t c = p.bytes[e + 26] | p.bytes[e + 27] << 8;
         // 0xFF0 is 4080, below the end-of-chain marks that start at 0xFF8, yet 3000 sectors in
         // two-sector clusters give fewer than 1500 clusters.
         fat12_set(p, c, 0xFF0);
       }},
      {"chain ends early (free entry)",
       [&](populated_disk& p) {
         const std::size_t e = entry_of(p, "ALONGE~1BIN");
         const std::uint32_t c = p.bytes[e + 26] | p.bytes[e + 27] << 8;
         // A 0 entry means free, so the chain breaks off while the entry still claims 20000 bytes.
         fat12_set(p, c + 3, 0);
       }},
      {"impossible file size",
       [&](populated_disk& p) { put32(p.bytes, entry_of(p, "SMALL   TXT") + 28, 0xFFFFFFFF); }},
      {"size without a cluster",
       [&](populated_disk& p) { put16(p.bytes, entry_of(p, "SMALL   TXT") + 26, 0); }},
      {"file cluster out of range",
       [&](populated_disk& p) { put16(p.bytes, entry_of(p, "SMALL   TXT") + 26, 0xFFF); }},
      {"directory cluster 0",
       [&](populated_disk& p) { put16(p.bytes, entry_of(p, "DIR        ") + 26, 0); }},
      {"directory chain loops",
       [&](populated_disk& p) {
         const std::uint32_t c = p.bytes[entry_of(p, "DIR        ") + 26];
         // The first cluster links to itself, so a listing that only follows links would see the
         // same entries again and again.
         fat12_set(p, c, c);
       }},
      {"dot-dot points to itself",
       [&](populated_disk& p) {
         const std::size_t e = entry_of(p, "DIR        ");
         const std::uint32_t c = p.bytes[e + 26] | p.bytes[e + 27] << 8;
         // Cluster 2 is the first in the data area, so cluster c starts (c - 2) * spc sectors
         // after data_start.
         const std::size_t d = (std::size_t{p.data_start} + (c - 2) * p.spc) * 512;
         // The second 32-byte entry of a directory is dot-dot; its cluster field now names /dir
         // itself instead of its parent.
         put16(p.bytes, d + 32 + 26, c);
       }},
      {"long-name checksum wrong",
       [&](populated_disk& p) {
         for (std::size_t i = 0; i < 64; ++i) {
           // Attribute 0x0F marks a piece of a long name, and byte 13 holds the checksum of the
           // short name it belongs to. An XOR with a nonzero value is certain to change it.
           if (p.bytes[root + i * 32 + 11] == 0x0F) p.bytes[root + i * 32 + 13] ^= 0x55;
         }
       }},
      {"long-name order broken",
       [&](populated_disk& p) {
         for (std::size_t i = 0; i < 64; ++i) {
           // Byte 0 is the piece's place in the name. With the same value in all of them, no run
           // of pieces counts down to its short entry.
           if (p.bytes[root + i * 32 + 11] == 0x0F) p.bytes[root + i * 32] = 0x55;
         }
       }},
      {"long-name entries of garbage",
       [&](populated_disk& p) {
         for (std::size_t i = 2; i < 40; ++i) {
           std::uint8_t* e = p.bytes.data() + root + i * 32;
           const auto g = pattern(32, static_cast<std::uint32_t>(i));
           std::memcpy(e, g.data(), 32);
           // Set after the copy, so that garbage is still taken for long-name pieces. The order
           // byte carries the last-piece flag 0x40 and i % 32: entry 2 gets 0x42, entry 32 gets
           // 0x40 with place 0.
           e[11] = 0x0F;
           e[0] = static_cast<std::uint8_t>(0x40 | (i % 32));
         }
       }},
      {"FAT of garbage",
       [&](populated_disk& p) {
         const auto g = pattern(1024, 77);
         // Starts 3 bytes in, which leaves the two reserved 12-bit entries at the front intact and
         // spoils only links.
         std::memcpy(p.bytes.data() + fat + 3, g.data(), g.size());
       }},
      {"root of garbage",
       [&](populated_disk& p) {
         // 16384 bytes are 512 entries of 32 bytes, the same range that entry_of searches.
         const auto g = pattern(16384, 78);
         std::memcpy(p.bytes.data() + root, g.data(), g.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so damage does not add up.
    populated_disk p = base;
    c.apply(p);
    // Taken after the damage: this, not base, is what the bytes around the volume must still
    // equal.
    const populated_disk before = p;
    ram_volume rv(p.bytes);
    use_volume();
    expect_outside_unchanged(before, rv.disk.bytes());
  }
}

TEST(fat_hostile, random_damage_to_the_system_area) {
  const populated_disk base = make_populated();
  // Reaches from the disk start through 64 sectors of the data area, so early directory clusters
  // are hit as well as the boot sector, FAT and root.
  const std::size_t span = (std::size_t{base.data_start} + 64) * 512;
  // A fixed nonzero seed makes all 150 rounds repeatable; the xorshift below would stay at 0 if it
  // started there.
  std::uint32_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 150; ++round) {
    populated_disk p = base;
    const int flips = 1 + static_cast<int>(next() % 40);
    for (int k = 0; k < flips; ++k) {
      // Begins at sector 63, so the MBR stays intact and the engine can still find the volume.
      const std::size_t at = 512 * 63 + next() % (span - 512 * 63);
      p.bytes[at] = static_cast<std::uint8_t>(next());
    }
    const populated_disk before = p;
    ram_volume rv(p.bytes);
    use_volume();
    expect_outside_unchanged(before, rv.disk.bytes());
  }
}

// A directory whose cluster the FAT calls free is damage, not room: making an entry inside it
// must not hand that cluster out again (wiping the directory); the engine reports it, and the
// check names it.
TEST(fat_hostile, new_directory_inside_a_directory_marked_free) {
  // One name fits a plain short entry; the mixed-case one also needs long-name entries, so making
  // it takes more room in /s.
  const char* names[] = {"/s/NEW", "/s/Mixed.Dir"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ram_volume rv(50000);
    ASSERT_EQ(fat_make_fs(0, 1, 512), fat_ok);
    ASSERT_EQ(fat_make_dir("/s"), fat_ok);
    // Empty files add entries to /s without needing data clusters of their own, so /s has contents
    // that a wipe would destroy.
    for (const char* f : {"/s/A", "/s/B", "/s/C"}) ASSERT_EQ(write_file(f, {}), fat_ok);
    fat_volume* fs = nullptr;
    std::uint32_t free_clusters = 0;
    ASSERT_EQ(fat_get_free("", free_clusters, fs), fat_ok);
    // The edit below depends on the type: FAT16 entries are two bytes wide, so cluster 2 sits 2 *
    // 2 = 4 bytes into the FAT.
    ASSERT_EQ(fs->geometry().type, fat16);
    // /s is the first cluster handed out: mark it free, so it would be the next one taken.
    put16(rv.disk.bytes(),
          std::size_t{fs->geometry().fat_start} * fs->geometry().sector_size + 2 * 2, 0);
    // Registered again after the edit and before the snapshot, so whatever this step does to the
    // disk is already part of before.
    ASSERT_EQ(fat_register_volume(0, rv.volume.get()), fat_ok);
    const std::vector<std::uint8_t> before = rv.disk.bytes();
    EXPECT_EQ(fat_make_dir(name), fat_internal_error);
    EXPECT_EQ(rv.disk.bytes(), before);  // nothing handed out, nothing wiped
    fat_check_report report;
    // The check itself succeeds on a damaged volume; the damage is told through the report, not
    // the result code.
    ASSERT_EQ(fat_check(0, false, report), fat_ok);
    EXPECT_TRUE(report.damaged());
  }
}

// ---- write faults and power cuts, checked with fsck.fat ----

// fsck.fat -n lines that are not about lost clusters or the free-count hint.
std::string serious_complaints(const std::string& output, const std::string& volume) {
  std::string out;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    // rfind with position 0 tests for a prefix. Lines that start with the volume's path are its
    // summary; the other texts accompany lost clusters or the free count, which an interrupted
    // write may leave behind.
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.rfind(volume + ": ", 0) == 0 ||
        line.find("unused clusters") != std::string::npos ||
        line.find("Free cluster summary") != std::string::npos ||
        line.find("Leaving filesystem unchanged") != std::string::npos ||
        line.find("Reclaimed") != std::string::npos) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

class fat_faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("fsck.fat")) GTEST_SKIP() << "fsck.fat is not installed";
  }
  // Judges a disk twice: fsck.fat looks at the bytes from offset on, then the engine mounts a copy
  // and reads back each closed file. Offset is in bytes: 0 for a volume at sector 0, 63 * 512 for
  // one behind an MBR.
  void check(const std::vector<std::uint8_t>& disk, std::uint32_t offset,
             const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& closed) {
    const std::string volume = tmp.file("volume.img");
    write_host_file(volume, std::vector<std::uint8_t>(disk.begin() + offset, disk.end()));
    const auto r = run_command("fsck.fat -n " + volume);
    EXPECT_EQ(serious_complaints(r.output, volume), "") << r.output;
    // Mounted from the bytes alone, so nothing the writing engine still held in memory can hide a
    // loss. Callers do this as their last step on a disk.
    ram_volume rv(disk);
    for (const auto& [path, data] : closed) {
      std::vector<std::uint8_t> back;
      ASSERT_EQ(read_file(path, back), fat_ok) << path;
      EXPECT_EQ(back, data) << path;
    }
  }
  temp_dir tmp;
};

// The workload: files closed one after another, in the root and in a directory.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> workload_files() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  // Odd numbers go into /work dir, which the caller must make first. Sizes grow from 1500 to 33400
  // bytes, so files range from under one 2048-byte cluster to many.
  for (int i = 0; i < 12; ++i) {
    files.emplace_back(
        (i % 2 ? "/work dir/" : "/") + std::string("File number ") + std::to_string(i) + ".bin",
        pattern(static_cast<std::size_t>(1500 + i * 2900), static_cast<std::uint32_t>(i)));
  }
  return files;
}

TEST_F(fat_faults, a_failing_sector_write_in_the_middle_of_a_file) {
  // Each value places the fault at another point of the victim's writes.
  for (std::uint64_t fail_after : {2u, 5u, 9u, 14u}) {
    SCOPED_TRACE(fail_after);
    ram_volume rv(6000);
    ASSERT_EQ(fat_make_fs(0, 1, 1024), fat_ok);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> closed;
    for (int i = 0; i < 3; ++i) {
      closed.emplace_back("/closed " + std::to_string(i),
                          pattern(7000, static_cast<std::uint32_t>(i)));
      ASSERT_EQ(write_file(closed.back().first, closed.back().second), fat_ok);
    }
    auto f = std::make_unique<fat_file>();
    ASSERT_EQ(fat_open(*f, "/victim.bin", fat_mode_write | fat_mode_create_always), fat_ok);
    // Counted from the writes done so far and set after the open, so the fault lands in the data
    // written below and not in the format, the closed files or the open.
    rv.disk.faults.fail_write_number = rv.disk.writes + fail_after;
    const auto data = pattern(100000, 9);
    fat_result r = fat_ok;
    std::uint32_t at = 0;
    while (r == fat_ok && at < data.size()) {
      std::uint32_t n = 0;
      // 1700 is no multiple of 512, so calls start and end inside sectors. The 100000 bytes take
      // 59 calls, which leaves the fault plenty of room to strike.
      r = fat_write(*f, data.data() + at, 1700, n);
      at += n;
    }
    EXPECT_NE(r, fat_ok);
    std::uint32_t n = 0;
    EXPECT_EQ(fat_write(*f, data.data(), 10, n), fat_internal_error);  // the object failed
    // The error sticks to the file object: even a seek to the start does not clear it.
    EXPECT_EQ(fat_seek(*f, 0), fat_internal_error);
    EXPECT_EQ(fat_close(*f), fat_ok);
    check(rv.disk.bytes(), 0, closed);
  }
}

TEST_F(fat_faults, power_cut_after_any_number_of_writes) {
  const auto files = workload_files();
  // Count the writes of the whole workload once.
  std::uint64_t total = 0;
  {
    ram_volume rv(8000);
    ASSERT_EQ(fat_make_fs(0, 0, 2048), fat_ok);
    // Counted from after the format, as the cuts below are, so both measure the same stretch of
    // writes.
    const std::uint64_t start = rv.disk.writes;
    ASSERT_EQ(fat_make_dir("/work dir"), fat_ok);
    for (const auto& [path, data] : files) ASSERT_EQ(write_file(path, data, 2500), fat_ok);
    ASSERT_EQ(fat_remove("/File number 0.bin"), fat_ok);
    ASSERT_EQ(fat_rename("/File number 2.bin", "/work dir/moved.bin"), fat_ok);
    total = rv.disk.writes - start;
  }
  // The step is larger than total / 45, so at most 45 cuts are tried. A total of 900 gives a step
  // of 21 and cuts at 1, 22, 43 and so on, 43 in all.
  for (std::uint64_t cut = 1; cut < total; cut += (total / 45) + 1) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total));
    ram_volume rv(8000);
    ASSERT_EQ(fat_make_fs(0, 0, 2048), fat_ok);
    rv.disk.faults.drop_writes_after = rv.disk.writes + cut;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> closed;
    // Writes after the cut vanish without an error, as a real power cut would.
    if (fat_make_dir("/work dir") != fat_ok) continue;
    for (const auto& [path, data] : files) {
      const std::uint64_t before = rv.disk.writes;
      if (write_file(path, data, 2500) != fat_ok) break;
      // Calls go on succeeding after the cut, so success proves nothing. A file counts as closed
      // only if the write counter had not passed the limit when it was done: with a limit of 100,
      // a count of 100 qualifies and 101 does not.
      if (rv.disk.writes <= rv.disk.faults.drop_writes_after) {
        closed.emplace_back(path, data);
      }
      (void)before;
    }
    check(rv.disk.bytes(), 63 * 512, closed);
  }
}

TEST_F(fat_faults, running_out_of_space_leaves_a_clean_volume) {
  ram_volume rv(3000);
  ASSERT_EQ(fat_make_fs(0, 1, 0), fat_ok);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> closed;
  closed.emplace_back("/keep.txt", pattern(5000, 1));
  ASSERT_EQ(write_file(closed[0].first, closed[0].second), fat_ok);
  // 3000 sectors are 1536000 bytes, so at most five files of 300000 bytes fit and the loop ends
  // long before 100.
  for (int i = 0; i < 100; ++i) {
    auto f = std::make_unique<fat_file>();
    if (fat_open(*f, ("/fill " + std::to_string(i)).c_str(),
                 fat_mode_write | fat_mode_create_always) != fat_ok) {
      break;
    }
    const auto data = pattern(300000, static_cast<std::uint32_t>(i));
    std::uint32_t n = 0;
    // A full disk is no error here: the write returns fat_ok and n tells how much fitted.
    ASSERT_EQ(fat_write(*f, data.data(), static_cast<std::uint32_t>(data.size()), n), fat_ok);
    ASSERT_EQ(fat_close(*f), fat_ok);
    // A short count means the volume is full. The cut-off file was closed first, so its entry and
    // chain must agree when check looks.
    if (n < data.size()) break;
  }
  check(rv.disk.bytes(), 0, closed);
}

}  // namespace
}  // namespace zq5::securedisk::testing

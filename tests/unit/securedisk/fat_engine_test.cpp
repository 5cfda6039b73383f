// SPDX-License-Identifier: Apache-2.0
// FAT engine behaviour on a RAM disk: files, directories, names, sharing, format geometry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fat_test_support.h"

namespace zq5::securedisk::testing {
namespace {

// The value is put together byte by byte, low byte first, so the pointer needs no alignment and
// the byte order of the host does not matter.
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// The top byte is widened to unsigned before the shift by 24. As a promoted int, a byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
         static_cast<std::uint32_t>(p[3]) << 24;
}

class fat_engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The volume object comes first because the format call on drive 0 needs a disk and a
    // registered volume. A failed ASSERT in SetUp makes gtest skip the test body, so tests can
    // rely on a formatted drive.
    rv = std::make_unique<ram_volume>(8192u);  // 4 MiB: FAT12 with 4 KiB clusters
    ASSERT_EQ(fat_make_fs(0, 1, 0), fat_ok);
  }
  // The 32-byte entries of the (FAT12/16) root directory, read straight from the disk.
  std::vector<const std::uint8_t*> root_entries() {
    std::uint32_t free_clusters = 0;
    fat_volume* fs = nullptr;
    // The free count is not used here; the call is made for the volume pointer and its geometry.
    // EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a
    // value.
    EXPECT_EQ(fat_get_free("0:/", free_clusters, fs), fat_ok);
    std::vector<const std::uint8_t*> out;
    const std::uint8_t* base = rv->disk.bytes().data() +
                               std::size_t{fs->geometry().root_start} * fs->geometry().sector_size;
    // A first byte of 0 marks the end of the directory, so nothing after it is looked at. A first
    // byte of 0xE5 marks a deleted entry, which still occupies its slot.
    for (std::uint32_t i = 0; i < fs->geometry().root_entries && base[i * 32] != 0; ++i) {
      if (base[i * 32] != 0xE5) out.push_back(base + i * 32);
    }
    return out;
  }
  // The slot of the live short entry with this stored 11-byte name in the root, or -1.
  int root_slot(const char* stored) {
    std::uint32_t free_clusters = 0;
    fat_volume* fs = nullptr;
    EXPECT_EQ(fat_get_free("0:/", free_clusters, fs), fat_ok);
    const std::uint8_t* base = rv->disk.bytes().data() +
                               std::size_t{fs->geometry().root_start} * fs->geometry().sector_size;
    for (std::uint32_t i = 0; i < fs->geometry().root_entries && base[i * 32] != 0; ++i) {
      const std::uint8_t* e = base + i * 32;
      // Attribute value 0x0F marks a long-name entry. Its first 11 bytes hold name fragments, not
      // a stored short name, so it must not be compared.
      if (e[0] != 0xE5 && e[11] != 0x0F && std::memcmp(e, stored, 11) == 0) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  std::unique_ptr<ram_volume> rv;
};

TEST_F(fat_engine, files_of_many_sizes_read_back) {
  // The sizes sit on and around the 512-byte sector and the 4096-byte cluster, then go on to long
  // chains: 70000 bytes take 18 clusters and 300001 bytes take 74.
  const std::uint32_t sizes[] = {0, 1, 511, 512, 513, 4095, 4096, 4097, 70000, 300001};
  for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
    const auto data = pattern(sizes[i], i);
    const std::string name = "f" + std::to_string(i) + ".bin";
    ASSERT_EQ(write_file(name, data, 1000), fat_ok) << sizes[i];
    std::vector<std::uint8_t> back;
    ASSERT_EQ(read_file(name, back), fat_ok);
    EXPECT_EQ(back, data) << sizes[i];
  }
  // Rewriting a file with create-always frees the old chain.
  std::uint32_t before = 0;
  fat_volume* fs = nullptr;
  ASSERT_EQ(fat_get_free("", before, fs), fat_ok);
  ASSERT_EQ(write_file("f9.bin", pattern(10, 3)), fat_ok);
  std::uint32_t after = 0;
  ASSERT_EQ(fat_get_free("", after, fs), fat_ok);
  const std::uint32_t bcs = fs->geometry().cluster_sectors * fs->geometry().sector_size;
  // With 4096-byte clusters the old file held (300001 + 4095) / 4096 = 74 clusters, and the
  // 10-byte replacement holds one, so the free count must rise by 73.
  EXPECT_EQ(after - before, (300001u + bcs - 1) / bcs - 1);
}

TEST_F(fat_engine, unaligned_reads_and_writes_mix_with_whole_sectors) {
  auto data = pattern(50000, 7);
  ASSERT_EQ(write_file("mix", data, 777), fat_ok);
  auto f = std::make_unique<fat_file>();
  ASSERT_EQ(fat_open(*f, "mix", fat_mode_read | fat_mode_write), fat_ok);
  // The patch covers bytes 1000 to 9999. It fills the last 24 bytes of sector 1, then the 17 whole
  // sectors 2 to 18, then 272 bytes of sector 19, and it crosses the cluster boundaries at 4096
  // and 8192.
  ASSERT_EQ(fat_seek(*f, 1000), fat_ok);
  const auto patch = pattern(9000, 9);
  std::uint32_t n = 0;
  ASSERT_EQ(fat_write(*f, patch.data(), 9000, n), fat_ok);
  std::copy(patch.begin(), patch.end(), data.begin() + 1000);
  // The read starts ten bytes before the patch and happens before the file is closed, so old and
  // newly written bytes of the same sector have to come back together through the open object.
  ASSERT_EQ(fat_seek(*f, 990), fat_ok);
  std::vector<std::uint8_t> part(3000);
  ASSERT_EQ(fat_read(*f, part.data(), 3000, n), fat_ok);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 990));
  ASSERT_EQ(fat_close(*f), fat_ok);
  std::vector<std::uint8_t> back;
  ASSERT_EQ(read_file("mix", back), fat_ok);
  // The patch lies inside the 50000 bytes, so the length must not change; the vector comparison
  // checks length and contents together.
  EXPECT_EQ(back, data);
}

TEST_F(fat_engine, sharing_rules) {
  ASSERT_EQ(write_file("s.txt", pattern(10, 1)), fat_ok);
  struct step {
    int object;         // which of three file objects
    std::uint8_t mode;  // 0: close
    fat_result expected;
  };
  // The rows are one continuous script: each depends on the opens and closes before it, so they
  // cannot be reordered. The writer that succeeds after both readers close also shows that the
  // earlier refused opens left no hold on the file.
  const step steps[] = {
      {0, fat_mode_read, fat_ok},
      {1, fat_mode_read, fat_ok},       // two readers share
      {2, fat_mode_write, fat_locked},  // no writer beside readers
      {2, fat_mode_read | fat_mode_write, fat_locked},
      {0, 0, fat_ok},
      {2, fat_mode_write, fat_locked},  // one reader left
      {1, 0, fat_ok},
      {2, fat_mode_write, fat_ok},     // after both close, a writer opens
      {0, fat_mode_read, fat_locked},  // no reader beside a writer
      {1, fat_mode_write | fat_mode_open_always, fat_locked},
      {2, 0, fat_ok},
      {0, fat_mode_read, fat_ok},
      {0, 0, fat_ok},
  };
  std::vector<std::unique_ptr<fat_file>> f;
  for (int i = 0; i < 3; ++i) f.push_back(std::make_unique<fat_file>());
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const fat_result r = s.mode == 0
                             ? fat_close(*f[static_cast<std::size_t>(s.object)])
                             : fat_open(*f[static_cast<std::size_t>(s.object)], "s.txt", s.mode);
    EXPECT_EQ(r, s.expected) << "step " << i;
  }
  // Removing or renaming an open file is refused.
  ASSERT_EQ(fat_open(*f[0], "s.txt", fat_mode_read), fat_ok);
  EXPECT_EQ(fat_remove("s.txt"), fat_locked);
  EXPECT_EQ(fat_rename("s.txt", "t.txt"), fat_locked);
  ASSERT_EQ(fat_close(*f[0]), fat_ok);
  // The same rename now succeeds, which shows that the refused attempts left s.txt in place and
  // that closing the object lifted the lock.
  EXPECT_EQ(fat_rename("s.txt", "t.txt"), fat_ok);
}

// Files o0 to o63 fill the table of open objects. One more distinct file is then refused, while a
// second open of a file already in the table gets the sharing answer instead.
TEST_F(fat_engine, sixty_fifth_open_object_is_refused) {
  std::vector<std::unique_ptr<fat_file>> files;
  for (int i = 0; i < fat_open_table_size; ++i) {
    files.push_back(std::make_unique<fat_file>());
    ASSERT_EQ(fat_open(*files.back(), ("o" + std::to_string(i)).c_str(),
                       fat_mode_write | fat_mode_create_new),
              fat_ok)
        << i;
  }
  auto extra = std::make_unique<fat_file>();
  EXPECT_EQ(fat_open(*extra, "o64", fat_mode_write | fat_mode_create_new), fat_too_many_open_files);
  EXPECT_EQ(fat_open(*extra, "o3", fat_mode_read), fat_locked);  // known object: sharing first
  std::vector<listed_entry> list;
  ASSERT_EQ(list_dir("/", list), fat_ok);
  EXPECT_EQ(list.size(), 64u);  // the refused create left no entry behind
  // Closing one file releases its place in the table, and the object whose two opens were refused
  // can be used again for a successful one.
  ASSERT_EQ(fat_close(*files[5]), fat_ok);
  EXPECT_EQ(fat_open(*extra, "o64", fat_mode_write | fat_mode_create_new), fat_ok);
  EXPECT_EQ(fat_close(*extra), fat_ok);
  for (auto& f : files) {
    // files[5] was closed earlier in the test, and the null check on its volume keeps this loop
    // from closing it a second time.
    if (f->volume != nullptr) {
      EXPECT_EQ(fat_close(*f), fat_ok);
    }
  }
}

TEST_F(fat_engine, short_names_lower_case_flags_and_long_name_sets) {
  struct name_case {
    const char* name;
    const char* short_name;  // 11 bytes as stored
    std::uint8_t nt_flags;
    // A long-name entry holds 13 characters, so the 14 characters of "archive.tar.gz" need two
    // entries and the 11 of "Read Me.txt" need one.
    int lfn_entries;
  };
  // Flag 0x08 stands for a lower-case base and 0x10 for a lower-case extension, so a name with one
  // case in each part needs no long name. Dropping a space or an extra dot, or replacing '+',
  // loses more than case and brings a numeric tail: "Read Me.txt" becomes README~1.TXT.
  const name_case cases[] = {
      {"readme.txt", "README  TXT", 0x18, 0},
      {"README.TXT", "README  TXT", 0x00, 0},
      {"readme.TXT", "README  TXT", 0x08, 0},
      {"Read Me.txt", "README~1TXT", 0x00, 1},
      {"ReadMe.txt", "README  TXT", 0x00, 1},  // only case is lost: no tail needed
      {"a+b.c", "A_B~1   C  ", 0x00, 1},
      {"archive.tar.gz", "ARCHIV~1GZ ", 0x00, 2},
      {".profile", "PROFIL~1   ", 0x00, 1},
      {"\x82t\x82.doc", "\x90T\x90     DOC", 0x00, 1},  // code page 437 e-acute
      {"NAME", "NAME       ", 0x00, 0},
  };
  for (const auto& c : cases) {
    // The old volume is destroyed before its successor is built. With the assignment alone, the
    // new object would be constructed first and the old destructor would run after it, while both
    // use drive 0.
    rv.reset();
    rv = std::make_unique<ram_volume>(8192u);
    ASSERT_EQ(fat_make_fs(0, 1, 0), fat_ok);
    ASSERT_EQ(write_file(c.name, pattern(3, 1)), fat_ok) << c.name;
    const auto entries = root_entries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(c.lfn_entries + 1)) << c.name;
    // The disk holds one file, and its short entry follows its long-name entries, so the last live
    // entry is the short one.
    const std::uint8_t* sfn = entries.back();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sfn), 11), c.short_name) << c.name;
    EXPECT_EQ(sfn[12], c.nt_flags) << c.name;
    std::vector<listed_entry> list;
    ASSERT_EQ(list_dir("/", list), fat_ok);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, c.name);
    std::vector<std::uint8_t> back;
    // Lookup ignores case, through the long name and through the alias.
    std::string upper = c.name;
    // The cast to unsigned char matters for the name with 0x82 bytes: where char is signed they
    // are negative, and toupper is not defined for such values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(read_file(upper, back), fat_ok) << upper;
  }
}

// Each step rotates a 16-bit value right by one bit and adds a character of the name as given,
// spaces and case included. The tail number is the seed: with n = 6 and 'L' (0x4C), the first step
// gives 3 + 0 + 0x4C = 0x4F, because the mask removes 6 << 15.
std::uint16_t alias_hash(const std::string& name, unsigned n) {
  std::uint32_t h = n;
  for (unsigned char c : name) h = ((h >> 1) + (h << 15) + c) & 0xFFFF;
  return static_cast<std::uint16_t>(h);
}

TEST_F(fat_engine, aliases_take_numeric_tails_then_hash_tails) {
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) names.push_back("Long File Name " + std::to_string(i) + ".txt");
  for (const auto& n : names) ASSERT_EQ(write_file(n, pattern(1, 0)), fat_ok) << n;
  std::vector<listed_entry> list;
  ASSERT_EQ(list_dir("/", list), fat_ok);
  ASSERT_EQ(list.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The directory starts empty and nothing is removed, so the listing follows the order of
    // creation and index i can be matched with names[i].
    EXPECT_EQ(list[i].name, names[i]);
    std::string expected;
    // The first five names take ~1 to ~5 after a six-character base, as in LONGFI~1.TXT. From the
    // sixth on, the tail comes from the hash.
    if (i < 5) {
      expected = "LONGFI~" + std::to_string(i + 1) + ".TXT";
    } else {
      char hex[8];
      // Every later name finds tail 6 free: its hash differs from the earlier names' hashes.
      std::snprintf(hex, sizeof hex, "%X", alias_hash(names[i], 6));
      const std::string tail = std::string("~") + hex;
      // The hash is printed without leading zeros, so the tail has two to five characters and the
      // base is cut to whatever is left of eight. A four-digit hash leaves three letters: LON~
      // plus the digits.
      expected = std::string("LONGFILE").substr(0, 8 - tail.size()) + tail + ".TXT";
    }
    EXPECT_EQ(list[i].short_name, expected) << names[i];
  }
}

TEST_F(fat_engine, invalid_names) {
  struct name_case {
    std::string path;
    fat_result expected;
  };
  // Both sides of the 255-character limit are covered. Trailing dots and spaces are stripped
  // before the name is judged, so "..." and "  " end up empty and fail, while "trailing dots..."
  // is stored without its dots. A digit before the colon reads as a drive, hence the different
  // result for "9:x".
  const name_case cases[] = {
      {"a*b", fat_invalid_name},
      {"a?b", fat_invalid_name},
      {"a\"b", fat_invalid_name},
      {"a<b", fat_invalid_name},
      {"a>b", fat_invalid_name},
      {"a|b", fat_invalid_name},
      {"a:b", fat_invalid_name},
      {"a\x7f", fat_invalid_name},
      {"...", fat_invalid_name},
      {"  ", fat_invalid_name},
      {std::string(256, 'n'), fat_invalid_name},
      {std::string(255, 'n'), fat_ok},
      {"trailing dots...", fat_ok},
      {"9:x", fat_invalid_drive},
      {"nodir/x", fat_no_path},
      {".", fat_invalid_name},
  };
  for (const auto& c : cases) {
    auto f = std::make_unique<fat_file>();
    const fat_result r = fat_open(*f, c.path.c_str(), fat_mode_write | fat_mode_create_new);
    EXPECT_EQ(r, c.expected) << c.path;
    if (r == fat_ok) {
      EXPECT_EQ(fat_close(*f), fat_ok);
    }
  }
  EXPECT_EQ(fat_make_dir("bad|dir"), fat_invalid_name);
  std::vector<listed_entry> list;
  ASSERT_EQ(list_dir("/", list), fat_ok);
  // Just the two accepted names may be present; a refused create must not leave an entry behind.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, std::string(255, 'n'));
  EXPECT_EQ(list[1].name, "trailing dots");
}

TEST_F(fat_engine, seek_past_the_end) {
  ASSERT_EQ(write_file("grow", pattern(100, 1)), fat_ok);
  auto f = std::make_unique<fat_file>();
  ASSERT_EQ(fat_open(*f, "grow", fat_mode_read), fat_ok);
  ASSERT_EQ(fat_seek(*f, 5000), fat_ok);
  EXPECT_EQ(f->position(), 100u);  // read mode: limited to the size
  ASSERT_EQ(fat_close(*f), fat_ok);

  ASSERT_EQ(fat_open(*f, "grow", fat_mode_read | fat_mode_write), fat_ok);
  // In write mode a seek past the end extends the file at once: the size is 10100 before anything
  // is written, and the three bytes that follow make it 10103.
  ASSERT_EQ(fat_seek(*f, 100 + 10000), fat_ok);
  EXPECT_EQ(f->size(), 10100u);
  std::uint32_t n = 0;
  ASSERT_EQ(fat_write(*f, "end", 3, n), fat_ok);
  ASSERT_EQ(fat_close(*f), fat_ok);
  std::vector<std::uint8_t> back;
  ASSERT_EQ(read_file("grow", back), fat_ok);
  ASSERT_EQ(back.size(), 10103u);
  EXPECT_EQ(std::string(back.end() - 3, back.end()), "end");
  const auto head = pattern(100, 1);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), back.begin()));
}

TEST_F(fat_engine, truncate_gives_clusters_back) {
  ASSERT_EQ(write_file("t", pattern(40000, 2)), fat_ok);
  std::uint32_t before = 0;
  fat_volume* fs = nullptr;
  ASSERT_EQ(fat_get_free("", before, fs), fat_ok);
  auto f = std::make_unique<fat_file>();
  ASSERT_EQ(fat_open(*f, "t", fat_mode_read | fat_mode_write), fat_ok);
  ASSERT_EQ(fat_seek(*f, 8192), fat_ok);  // exactly two clusters
  ASSERT_EQ(fat_truncate(*f), fat_ok);
  ASSERT_EQ(fat_close(*f), fat_ok);
  std::uint32_t after = 0;
  ASSERT_EQ(fat_get_free("", after, fs), fat_ok);
  const std::uint32_t bcs = fs->geometry().cluster_sectors * fs->geometry().sector_size;
  // The file of 40000 bytes held 10 clusters and the cut at 8192 keeps 2, so 8 come back. Cutting
  // exactly on a cluster boundary would expose an extra cluster being kept.
  EXPECT_EQ(after - before, (40000u + bcs - 1) / bcs - 8192u / bcs);
  std::vector<std::uint8_t> back;
  ASSERT_EQ(read_file("t", back), fat_ok);
  EXPECT_EQ(back.size(), 8192u);
}

TEST_F(fat_engine, removal_rules) {
  ASSERT_EQ(fat_make_dir("full"), fat_ok);
  ASSERT_EQ(write_file("full/x", pattern(5, 1)), fat_ok);
  ASSERT_EQ(fat_make_dir("empty"), fat_ok);
  ASSERT_EQ(fat_make_dir("here"), fat_ok);
  ASSERT_EQ(write_file("ro", pattern(5, 1)), fat_ok);
  ASSERT_EQ(write_file("open", pattern(5, 1)), fat_ok);
  // Mark "ro" read-only on the disk and remount.
  for (const std::uint8_t* e : root_entries()) {
    // Byte 11 of an entry holds the attributes, and bit 0x01 means read-only. The change goes
    // straight to the disk behind the engine's back, so the remount must follow it, and it must
    // come before any file is opened because a remount ends earlier objects.
    if (std::memcmp(e, "RO         ", 11) == 0) const_cast<std::uint8_t*>(e)[11] |= 0x01;
  }
  rv->bind();
  auto f = std::make_unique<fat_file>();
  ASSERT_EQ(fat_open(*f, "open", fat_mode_read), fat_ok);
  ASSERT_EQ(fat_change_dir("here"), fat_ok);
  struct removal {
    const char* path;
    fat_result expected;
  };
  // The order matters: /full is refused while it holds x, then x is removed, and then /full can
  // go. /here is empty as well but is the current directory, and /open is held by the reader f.
  const removal cases[] = {
      {"/", fat_invalid_name}, {"/full", fat_denied},    {"/here", fat_denied},
      {"/ro", fat_denied},     {"/open", fat_locked},    {"/missing", fat_no_file},
      {".", fat_invalid_name}, {"..", fat_invalid_name}, {"/full/x", fat_ok},
      {"/full", fat_ok},       {"/empty", fat_ok},
  };
  for (const auto& c : cases) EXPECT_EQ(fat_remove(c.path), c.expected) << c.path;
  ASSERT_EQ(fat_close(*f), fat_ok);
  EXPECT_EQ(fat_remove("/open"), fat_ok);
  // A read-only file also refuses writers.
  EXPECT_EQ(fat_open(*f, "/ro", fat_mode_write), fat_denied);
  EXPECT_EQ(fat_open(*f, "/ro", fat_mode_write | fat_mode_create_always), fat_denied);
}

TEST_F(fat_engine, current_directory_text) {
  char buf[64];
  ASSERT_EQ(fat_get_cwd(buf, sizeof buf), fat_ok);
  EXPECT_STREQ(buf, "0:/");
  ASSERT_EQ(fat_make_dir("Long Directory"), fat_ok);
  ASSERT_EQ(fat_make_dir("Long Directory/sub"), fat_ok);
  ASSERT_EQ(fat_change_dir("Long Directory/sub"), fat_ok);
  ASSERT_EQ(fat_get_cwd(buf, sizeof buf), fat_ok);
  EXPECT_STREQ(buf, "0:/Long Directory/sub");
  // The full text has 21 characters and a terminator, so 10 bytes cannot hold it.
  EXPECT_EQ(fat_get_cwd(buf, 10), fat_not_enough_core);
  ASSERT_EQ(write_file("rel.txt", pattern(4, 4)), fat_ok);  // relative to the current dir
  std::vector<std::uint8_t> back;
  EXPECT_EQ(read_file("/Long Directory/sub/rel.txt", back), fat_ok);
  // The absolute path and this one with ".." and "." must both reach the file created by its bare
  // name, which shows that it landed in sub and not in the root.
  EXPECT_EQ(read_file("../sub/./rel.txt", back), fat_ok);
  ASSERT_EQ(fat_change_dir(".."), fat_ok);
  ASSERT_EQ(fat_get_cwd(buf, sizeof buf), fat_ok);
  EXPECT_STREQ(buf, "0:/Long Directory");
  EXPECT_EQ(fat_change_dir("/rel.txt"), fat_no_path);
  ASSERT_EQ(fat_change_dir("/"), fat_ok);
  ASSERT_EQ(fat_get_cwd(buf, sizeof buf), fat_ok);
  EXPECT_STREQ(buf, "0:/");
}

TEST_F(fat_engine, rename_and_move) {
  ASSERT_EQ(fat_make_dir("a"), fat_ok);
  ASSERT_EQ(fat_make_dir("a/b"), fat_ok);
  ASSERT_EQ(fat_make_dir("c"), fat_ok);
  ASSERT_EQ(write_file("a/b/file.txt", pattern(6000, 5)), fat_ok);
  // The old name fits in one slot, but the 22 characters of the new one need two long-name entries
  // and a short one. The rename must find new slots while keeping the file's two-cluster chain.
  EXPECT_EQ(fat_rename("a/b/file.txt", "a/b/A much longer name.txt"), fat_ok);
  EXPECT_EQ(fat_rename("a/b", "c/moved dir"), fat_ok);
  std::vector<std::uint8_t> back;
  ASSERT_EQ(read_file("/c/moved dir/A much longer name.txt", back), fat_ok);
  EXPECT_EQ(back, pattern(6000, 5));
  // The moved directory's ".." now leads to its new parent.
  ASSERT_EQ(fat_change_dir("/c/moved dir"), fat_ok);
  char buf[64];
  ASSERT_EQ(fat_get_cwd(buf, sizeof buf), fat_ok);
  EXPECT_STREQ(buf, "0:/c/moved dir");
  ASSERT_EQ(read_file("../../c/moved dir/A much longer name.txt", back), fat_ok);
  // The rows below use relative paths, so they need the root as the current directory.
  ASSERT_EQ(fat_change_dir("/"), fat_ok);
  struct rename_case {
    const char* from;
    const char* to;
    fat_result expected;
  };
  // Each of these renames must fail and leave the tree as it was, so the rows do not depend on
  // each other.
  const rename_case cases[] = {
      {"c", "c/moved dir/inner", fat_denied},  // below itself
      {"c", "c/x", fat_denied},
      {"a", "c", fat_exists},
      {"missing", "x", fat_no_file},
      {"a", "bad*name", fat_invalid_name},
      {"a", "nodir/x", fat_no_path},
      {"/", "x", fat_invalid_name},
  };
  for (const auto& c : cases) EXPECT_EQ(fat_rename(c.from, c.to), c.expected) << c.from;
  std::vector<listed_entry> list;
  ASSERT_EQ(list_dir("/a", list), fat_ok);
  EXPECT_EQ(list.size(), 2u);  // only the dot entries are left
}

// A new entry takes the first run of free slots long enough for it (long-name entries and the
// short entry), counting from the end marker on as free, whichever call creates it.
TEST_F(fat_engine, new_entries_take_the_first_free_run_long_enough) {
  // The names are plain upper case and take one slot each, so Ai sits in slot i.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(write_file("A" + std::to_string(i), pattern(1, 0)), fat_ok);
  }
  // Holes: slot 2, slots 4-6, and slot 9 just before the end marker at 10.
  for (const char* n : {"A2", "A4", "A5", "A6", "A9"}) ASSERT_EQ(fat_remove(n), fat_ok) << n;
  struct place_case {
    const char* name;
    const char* stored;
    int slot;  // of the short entry; a mixed-case name has one long-name entry before it
    char how;  // f: create a file, d: make a directory, r: rename A0 to it
  };
  // Each row builds on the slots left by the rows before it, so their order is fixed. By the last
  // row, slots 0 to 10 are all in use and C3 goes to the end at 11.
  const place_case cases[] = {
      {"Mixed.Txt", "MIXED   TXT", 5, 'f'},  // needs 2: skips slot 2, takes 4-5
      {"B1", "B1         ", 2, 'f'},         // needs 1: the first hole
      {"Mm.Tx", "MM      TX ", 10, 'd'},     // needs 2: slot 6 is too short; 9 and the end
      {"C1", "C1         ", 6, 'r'},
      {"C2", "C2         ", 0, 'f'},  // the rename freed A0's slot
      {"C3", "C3         ", 11, 'f'},
  };
  for (const auto& c : cases) {
    switch (c.how) {
      case 'f':
        ASSERT_EQ(write_file(c.name, pattern(1, 0)), fat_ok) << c.name;
        break;
      case 'd':
        ASSERT_EQ(fat_make_dir(c.name), fat_ok) << c.name;
        break;
      // The remaining code is 'r'. Its source is fixed as A0, which exists once, so the table can
      // hold a single row of this kind.
      default:
        ASSERT_EQ(fat_rename("A0", c.name), fat_ok) << c.name;
        break;
    }
    EXPECT_EQ(root_slot(c.stored), c.slot) << c.name;
  }
  EXPECT_EQ(root_slot("A0         "), -1);  // renamed away: slot 0 is free now

  // A full FAT12 root cannot grow: with one free slot, a name needing two is refused.
  int filled = 0;
  fat_result r = fat_ok;
  // The counter also advances after the refused write, so FILL(filled - 1) is the refused name and
  // FILL(filled - 2) the last one stored. With slots 0 to 11 taken, FILL0 to FILL499 occupy 12 to
  // 511, the last of the 512 root slots.
  for (; r == fat_ok; ++filled) r = write_file("FILL" + std::to_string(filled), pattern(1, 0));
  EXPECT_EQ(r, fat_denied);
  EXPECT_EQ(root_slot(("FILL" + std::to_string(filled - 2) + "        ").substr(0, 11).c_str()),
            511);
  // FILL200 sits in slot 212 between used neighbours, so removing it leaves a hole of exactly one
  // slot.
  const int hole = root_slot("FILL200    ");
  ASSERT_GT(hole, 0);
  ASSERT_EQ(fat_remove("FILL200"), fat_ok);
  EXPECT_EQ(write_file("Two.Ent", pattern(1, 0)), fat_denied);
  EXPECT_EQ(fat_make_dir("Two.Ent"), fat_denied);
  // C1 is in slot 6, far from the hole, so even giving up its own slot would not make two adjacent
  // free ones.
  EXPECT_EQ(fat_rename("C1", "Two.Ent"), fat_denied);
  ASSERT_EQ(write_file("ONE", pattern(1, 0)), fat_ok);
  EXPECT_EQ(root_slot("ONE        "), hole);
  EXPECT_EQ(write_file("MORE", pattern(1, 0)), fat_denied);

  // A subdirectory grows by a cluster when its last run of free slots runs out: a two-slot
  // name over the last slot of a full cluster continues in the new one.
  ASSERT_EQ(fat_remove("ONE"), fat_ok);
  ASSERT_EQ(fat_make_dir("/s"), fat_ok);
  fat_volume* fs = nullptr;
  std::uint32_t free_before = 0;
  // The count is taken after /s exists, so the directory's first cluster is not part of the
  // difference checked below.
  ASSERT_EQ(fat_get_free("", free_before, fs), fat_ok);
  const std::uint32_t per_cluster =
      fs->geometry().cluster_sectors * fs->geometry().sector_size / 32u;
  // The dot entries use slots 0 and 1, so filling starts at 2. With 4096 / 32 = 128 slots per
  // cluster, F2 to F127 fill the cluster exactly, and being empty they take no data clusters.
  for (std::uint32_t i = 2; i < per_cluster; ++i) {
    ASSERT_EQ(write_file("/s/F" + std::to_string(i), {}), fat_ok) << i;
  }
  // Removing F127 frees slot 127, the last in the cluster. The long-name entry of Last.Two goes
  // there and its short entry has to start the next cluster.
  ASSERT_EQ(fat_remove(("/s/F" + std::to_string(per_cluster - 1)).c_str()), fat_ok);
  ASSERT_EQ(write_file("/s/Last.Two", pattern(5, 2)), fat_ok);
  std::uint32_t free_after = 0;
  ASSERT_EQ(fat_get_free("", free_after, fs), fat_ok);
  EXPECT_EQ(free_before - free_after, 2u);  // the second directory cluster and the file's
  std::vector<listed_entry> list;
  ASSERT_EQ(list_dir("/s", list), fat_ok);
  // Two dot entries, F2 to F126 and Last.Two make 2 + 125 + 1 = 128.
  ASSERT_EQ(list.size(), per_cluster);
  EXPECT_EQ(list.back().name, "Last.Two");
  std::vector<std::uint8_t> back;
  ASSERT_EQ(read_file("/s/last.two", back), fat_ok);
  EXPECT_EQ(back, pattern(5, 2));
}

TEST_F(fat_engine, empty_subdirectory_lists_its_dot_entries) {
  ASSERT_EQ(fat_make_dir("d"), fat_ok);
  std::vector<listed_entry> list;
  ASSERT_EQ(list_dir("d", list), fat_ok);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, ".");
  EXPECT_EQ(list[1].name, "..");
  EXPECT_EQ(list_dir("nothere", list), fat_no_path);
}

TEST_F(fat_engine, objects_of_an_earlier_mount_are_invalid) {
  ASSERT_EQ(write_file("x", pattern(10, 1)), fat_ok);
  auto f = std::make_unique<fat_file>();
  ASSERT_EQ(fat_open(*f, "x", fat_mode_read), fat_ok);
  // Formatting unmounts the volume, so f belongs to a mount that has ended even though drive 0 has
  // the same disk and volume object. Both the read and the close must notice this.
  ASSERT_EQ(fat_make_fs(0, 1, 0), fat_ok);
  std::uint32_t n = 0;
  char b[4];
  EXPECT_EQ(fat_read(*f, b, 4, n), fat_invalid_object);
  EXPECT_EQ(fat_close(*f), fat_invalid_object);
}

// The cases go from no registered volume to a volume without a disk, then a protected disk, then
// one that is too small. Engine and disk tables are global, so they are reset at both ends to keep
// other tests independent.
TEST(fat_engine_drives, drive_and_registration_results) {
  fat_reset_engine();
  disk_reset();
  auto f = std::make_unique<fat_file>();
  EXPECT_EQ(fat_open(*f, "0:x", fat_mode_read), fat_not_enabled);
  EXPECT_EQ(fat_open(*f, "4:x", fat_mode_read), fat_invalid_drive);
  EXPECT_EQ(fat_change_drive(4), fat_invalid_drive);
  EXPECT_EQ(fat_make_fs(4, 1, 0), fat_invalid_drive);
  // Drive 0 has no volume at this point, so these two results also show that bad parameters are
  // reported ahead of the missing volume. 3000 fails because it is not a power of two.
  EXPECT_EQ(fat_make_fs(0, 2, 0), fat_invalid_parameter);
  EXPECT_EQ(fat_make_fs(0, 1, 3000), fat_invalid_parameter);
  auto vol = std::make_unique<fat_volume>();
  ASSERT_EQ(fat_register_volume(1, vol.get()), fat_ok);
  EXPECT_EQ(fat_open(*f, "1:x", fat_mode_read), fat_not_ready);
  EXPECT_EQ(fat_make_fs(1, 1, 0), fat_not_ready);
  ram_disk disk(2048, 512);
  disk.write_protected = true;
  ASSERT_EQ(disk_attach(1, std::make_unique<ram_disk_driver>(disk)), 0);
  EXPECT_EQ(fat_make_fs(1, 1, 0), fat_write_protected);
  // Write protection does not stop a read-only open; it gets as far as looking for a file system
  // and finds none.
  EXPECT_EQ(fat_open(*f, "1:x", fat_mode_read), fat_no_filesystem);
  ram_disk tiny(100, 512);
  ASSERT_EQ(disk_attach(1, std::make_unique<ram_disk_driver>(tiny)), 0);
  EXPECT_EQ(fat_make_fs(1, 1, 0), fat_mkfs_aborted);
  // The engine was given a raw pointer to vol, so it is reset while vol is still alive.
  fat_reset_engine();
  disk_reset();
}

TEST(fat_engine_format, geometry_of_a_one_gib_hidden_partition) {
  fat_reset_engine();
  disk_reset();
  auto driver = std::make_unique<sparse_disk_driver>(2097152u, 512);
  // Ownership of the driver moves to the disk layer below. This raw pointer is kept to look at the
  // stored sectors and is valid until the disk layer lets the driver go.
  sparse_disk_driver* disk = driver.get();
  ASSERT_EQ(disk_attach(0, std::move(driver)), 0);
  auto vol = std::make_unique<fat_volume>();
  ASSERT_EQ(fat_register_volume(0, vol.get()), fat_ok);
  ASSERT_EQ(fat_make_fs(0, 0, 0), fat_ok);
  const auto& mbr = disk->store().at(0);
  // The partition table starts at byte 446 of the MBR. The entry begins at sector 63 and covers
  // the rest of the disk: 63 + 2097089 = 2097152.
  const std::uint8_t* e = mbr.data() + 446;
  EXPECT_EQ(e[4], 0x06);
  EXPECT_EQ(le32(e + 8), 63u);
  EXPECT_EQ(le32(e + 12), 2097089u);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  const auto& bs = disk->store().at(63);
  EXPECT_EQ(bs[13], 64);               // sectors per cluster
  EXPECT_EQ(le16(bs.data() + 14), 1);  // reserved
  EXPECT_EQ(bs[16], 1);                // one FAT
  EXPECT_EQ(le16(bs.data() + 17), 512);
  // 129 sectors hold 33024 two-byte entries, enough for the 32764 clusters and the two reserved
  // entries.
  EXPECT_EQ(le16(bs.data() + 22), 129);
  EXPECT_EQ(le32(bs.data() + 32), 2097089u);
  EXPECT_EQ(le32(bs.data() + 28), 63u);
  EXPECT_EQ(bs[21], 0xF8);
  std::uint32_t free_clusters = 0;
  fat_volume* fs = nullptr;
  ASSERT_EQ(fat_get_free("0:/", free_clusters, fs), fat_ok);
  EXPECT_EQ(fs->geometry().type, fat16);
  // From 2097089 sectors, 1 reserved, 129 FAT and 32 root directory sectors leave 2096927. Divided
  // by 64 that is 32764 whole clusters, and the remainder is unused.
  EXPECT_EQ(fs->geometry().cluster_count, 32764u);
  EXPECT_EQ(free_clusters, 32764u);
  EXPECT_EQ(fs->geometry().data_start - fs->geometry().root_start, 32u);  // root directory sectors
  fat_reset_engine();
  disk_reset();
}

TEST(fat_engine_format, every_type_and_sector_size_mounts_and_holds_files) {
  struct geometry {
    std::uint32_t sectors;
    std::uint16_t sector_size;
    int rule;
    std::uint32_t cluster;
    std::uint8_t type;
  };
  // The type follows from the number of clusters: up to 4084 is FAT12, up to 65524 is FAT16, and
  // more is FAT32. So 40000 sectors in 512-byte clusters give FAT16 and 70000 give FAT32. A
  // cluster size of 0 leaves the choice to the formatter.
  const geometry cases[] = {
      {2048, 512, 1, 0, fat12},    {8192, 512, 0, 0, fat12},  {40000, 512, 1, 512, fat16},
      {70000, 512, 0, 512, fat32}, {4096, 4096, 1, 0, fat12}, {20000, 4096, 1, 4096, fat16},
      {300, 512, 1, 0, fat12},
  };
  for (const auto& g : cases) {
    ram_volume rv(g.sectors, g.sector_size);
    ASSERT_EQ(fat_make_fs(0, g.rule, g.cluster), fat_ok) << g.sectors;
    ASSERT_EQ(fat_make_dir("dir"), fat_ok);
    const auto data = pattern(20000, g.sectors);
    ASSERT_EQ(write_file("dir/Some long name.bin", data, 3000), fat_ok);
    rv.bind();  // remount from the disk
    std::vector<std::uint8_t> back;
    ASSERT_EQ(read_file("dir/Some long name.bin", back), fat_ok) << g.sectors;
    EXPECT_EQ(back, data);
    std::uint32_t free_clusters = 0;
    fat_volume* fs = nullptr;
    ASSERT_EQ(fat_get_free("", free_clusters, fs), fat_ok);
    EXPECT_EQ(fs->geometry().type, g.type) << g.sectors;
  }
}

TEST(fat_engine_full, a_write_that_runs_out_of_space_is_short) {
  ram_volume rv(300u);
  ASSERT_EQ(fat_make_fs(0, 1, 0), fat_ok);
  std::uint32_t free_clusters = 0;
  fat_volume* fs = nullptr;
  ASSERT_EQ(fat_get_free("", free_clusters, fs), fat_ok);
  // The root directory of this small volume has a fixed area, so creating "big" costs no cluster
  // and all the free ones can hold its data.
  const std::uint32_t capacity =
      free_clusters * fs->geometry().cluster_sectors * fs->geometry().sector_size;
  const auto data = pattern(capacity + 5000, 1);
  auto f = std::make_unique<fat_file>();
  ASSERT_EQ(fat_open(*f, "big", fat_mode_write | fat_mode_create_always), fat_ok);
  std::uint32_t n = 0;
  // Running out of space is not reported as an error: the call returns fat_ok, and a caller learns
  // of the shortfall from n being smaller than the requested length.
  ASSERT_EQ(fat_write(*f, data.data(), static_cast<std::uint32_t>(data.size()), n), fat_ok);
  EXPECT_EQ(n, capacity);
  ASSERT_EQ(fat_close(*f), fat_ok);
  ASSERT_EQ(fat_get_free("", free_clusters, fs), fat_ok);
  EXPECT_EQ(free_clusters, 0u);
  // A new directory needs a cluster for its own entries, and none is left.
  EXPECT_EQ(fat_make_dir("nospace"), fat_denied);
  std::vector<std::uint8_t> back;
  ASSERT_EQ(read_file("big", back), fat_ok);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
  EXPECT_EQ(fat_remove("big"), fat_ok);
  ASSERT_EQ(fat_get_free("", n, fs), fat_ok);
  // Here n is reused for the free count. Dividing the capacity by the cluster size gives back the
  // number of clusters that were free before the write, so the removal must have returned the
  // whole chain.
  EXPECT_EQ(n, capacity / fs->geometry().cluster_sectors / fs->geometry().sector_size);
}

}  // namespace
}  // namespace zq5::securedisk::testing

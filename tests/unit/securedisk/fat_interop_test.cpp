// SPDX-License-Identifier: Apache-2.0
// Interop with tools nobody here wrote: fsck.fat and mtools read what the engine writes, and
// the engine reads what mkfs.fat and mcopy write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fat_test_support.h"

namespace zq5::securedisk::testing {
namespace {

// Byte offset 32256, where a volume formatted with rule 0 starts; fsck.fat and mtools need it to
// find the volume in the image.
constexpr std::uint32_t kMbrOffset = 63 * 512;

// Mounts an image file as drive 0 for the length of a scope. Leaving the scope settles the volume
// and lets go of the driver, so tests close it before an outside tool reads the file, or call
// fat_settle first.
class image_volume {
 public:
  explicit image_volume(const std::string& path, std::uint16_t sector_size = 512) {
    // Both resets come first so that nothing from an earlier mount remains; the drive is attached
    // before the volume that needs it is registered.
    fat_reset_engine();
    disk_reset();
    EXPECT_EQ(disk_attach(0, std::make_unique<image_disk_driver>(path, sector_size, false)), 0);
    EXPECT_EQ(fat_register_volume(0, &volume_), fat_ok);
  }
  ~image_volume() {
    // Giving the volume up settles it: pending changes and the true FSInfo values.
    EXPECT_EQ(fat_register_volume(0, nullptr), fat_ok);
    // Only after the volume is given up, since settling still writes through the attached driver.
    fat_reset_engine();
    disk_reset();
  }
  // The engine is handed the address of volume_, so a copy would leave it pointing at the wrong
  // object.
  image_volume(const image_volume&) = delete;
  image_volume& operator=(const image_volume&) = delete;

 private:
  fat_volume volume_;
};

// Removing the old file first matters because tests reuse one image name: resizing alone would
// keep the earlier volume's bytes. The grown file reads as zeros.
void make_blank_image(const std::string& path, std::uint64_t bytes) {
  std::filesystem::remove(path);
  write_host_file(path, {});
  std::filesystem::resize_file(path, bytes);
}

// Wraps a word in single quotes so that the shell leaves spaces and other special characters
// alone. A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// mtools names an image with an MBR by its byte offset.
std::string mtools_image(const std::string& image, std::uint32_t offset) {
  // An offset of 32256 gives image@@32256; a volume at the start of the file keeps its plain name.
  return offset == 0 ? image : image + "@@" + std::to_string(offset);
}

// Runs fsck.fat -n on the volume (copied out of the image when it sits behind an MBR) and
// returns its complaints: every output line besides the version banner and the summary.
std::string fsck_complaints(const temp_dir& tmp, const std::string& image, std::uint32_t offset,
                            int* status = nullptr) {
  std::string volume = image;
  if (offset != 0) {
    volume = tmp.file("volume.part");
    auto bytes = read_host_file(image);
    // fsck.fat expects the boot sector at the start of its input, so everything before the volume
    // is cut from the copy; the image itself is not touched.
    bytes.erase(bytes.begin(), bytes.begin() + offset);
    write_host_file(volume, bytes);
  }
  const auto r = run_command("fsck.fat -n " + shell_quote(volume));
  if (status != nullptr) *status = r.status;
  std::string complaints;
  std::size_t at = 0;
  while (at < r.output.size()) {
    std::size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0) continue;
    // Both tests are needed: only the line with the path and the cluster counts is the summary.
    // Another line that starts with the path is kept as a complaint.
    if (line.rfind(volume + ": ", 0) == 0 && line.find(" clusters") != std::string::npos) {
      continue;
    }
    complaints += line + "\n";
  }
  // A failure without any text still has to show, so an empty result means no complaints and exit
  // status 0.
  if (r.status != 0 && complaints.empty()) complaints = "exit status " + std::to_string(r.status);
  return complaints;
}

class fat_interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first missing tool skips the test, so a machine without them reports a skip and not a
    // failure.
    for (const char* tool : {"fsck.fat", "mdir", "mcopy", "mkfs.fat", "mmd"}) {
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_FALSE(tmp.path().empty());
  }
  temp_dir tmp;
};

TEST_F(fat_interop, formatted_volumes_pass_fsck_and_mtools) {
  struct layout {
    std::uint32_t sectors;
    // Rule 0 puts the volume behind an MBR at sector 63; with rule 1 it starts at sector 0.
    int rule;
    std::uint32_t cluster;
    const char* expected_type;
  };
  // The type follows from the number of clusters, and 65525 or more means FAT32. 65536 sectors in
  // 1024-byte clusters give under 32768, so FAT16; 70000 sectors in 512-byte clusters stay above
  // the limit, so FAT32.
  const layout cases[] = {
      {2880, 1, 0, "FAT12"},     {2880, 0, 0, "FAT12"},     {16384, 0, 0, "FAT12"},
      {65536, 1, 1024, "FAT16"}, {65536, 0, 1024, "FAT16"}, {262144, 0, 0, "FAT16"},
      {70000, 1, 512, "FAT32"},  {70000, 0, 512, "FAT32"},  {300000, 0, 2048, "FAT32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectors) + " sectors, rule " + std::to_string(c.rule));
    const std::string image = tmp.file("fmt.img");
    make_blank_image(image, std::uint64_t{c.sectors} * 512);
    {
      // The scope ends before any tool runs, so the image is settled when it is read.
      image_volume v(image);
      ASSERT_EQ(fat_make_fs(0, c.rule, c.cluster), fat_ok);
    }
    const std::uint32_t offset = c.rule == 0 ? kMbrOffset : 0;
    EXPECT_EQ(fsck_complaints(tmp, image, offset), "");
    const auto minfo = run_command("minfo -i " + mtools_image(image, offset) + " ::");
    EXPECT_EQ(minfo.status, 0) << minfo.output;
    const auto bytes = read_host_file(image);
    // The type text sits at byte 82 of a FAT32 boot sector and at 54 otherwise, because FAT32 has
    // more fields before it. For FAT16 behind an MBR that is 32256 + 54 = 32310.
    const std::size_t type_at = offset + (std::string(c.expected_type) == "FAT32" ? 82 : 54);
    EXPECT_EQ(std::string(bytes.begin() + static_cast<long>(type_at),
                          bytes.begin() + static_cast<long>(type_at) + 3),
              "FAT");
    const auto mdir = run_command("mdir -i " + mtools_image(image, offset) + " ::/");
    EXPECT_EQ(mdir.status, 0) << mdir.output;
  }
}

struct tree_file {
  std::string path;  // engine path, "/" separated
  std::vector<std::uint8_t> data;
};

// Covers the shapes that strain a writer: an empty file, files over many clusters, ten nested
// directories, and one directory crowded enough to grow over many clusters.
std::vector<tree_file> sample_tree() {
  std::vector<tree_file> files;
  files.push_back({"/readme.txt", pattern(1234, 1)});
  files.push_back({"/UPPER.TXT", pattern(10, 2)});
  files.push_back({"/A file with a rather long name.data", pattern(70000, 3)});
  files.push_back({"/mixed.Case.Name.tar.gz", pattern(3, 4)});
  files.push_back({"/empty", {}});
  files.push_back({"/Big file spanning clusters.bin", pattern(600000, 5)});
  std::string deep;
  for (int i = 0; i < 10; ++i) deep += "/Level " + std::to_string(i);
  files.push_back({deep + "/deep file.txt", pattern(5000, 6)});
  // Sizes step by 37 bytes, from 0 for entry 0 to 5513 for entry 149, so file ends fall at many
  // places within a sector.
  for (int i = 0; i < 150; ++i) {
    files.push_back({"/many/entry number " + std::to_string(i) + " of a crowded directory.txt",
                     pattern(static_cast<std::size_t>(i) * 37, static_cast<std::uint32_t>(i))});
  }
  for (int i = 0; i < 30; ++i) {
    files.push_back({"/many/f" + std::to_string(i) + ".c", pattern(100, 99)});
  }
  return files;
}

void make_parents(const std::string& path) {
  // Starts behind the leading slash. For /a/b/c.txt this makes /a and then /a/b; the last part is
  // the file and is not made.
  std::size_t at = 1;
  while ((at = path.find('/', at)) != std::string::npos) {
    const fat_result r = fat_make_dir(path.substr(0, at).c_str());
    // Files share directories, so one that exists already is fine.
    ASSERT_TRUE(r == fat_ok || r == fat_exists) << path.substr(0, at) << " " << r;
    // Steps past the slash just found; otherwise find would return the same one for ever.
    ++at;
  }
}

TEST_F(fat_interop, mtools_reads_what_the_engine_writes) {
  struct layout {
    std::uint32_t sectors;
    int rule;
    std::uint32_t cluster;
  };
  const layout cases[] = {{16384, 1, 0}, {65536, 0, 1024}, {70000, 0, 512}};
  const auto files = sample_tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectors) + " sectors");
    const std::string image = tmp.file("eng.img");
    make_blank_image(image, std::uint64_t{c.sectors} * 512);
    {
      image_volume v(image);
      ASSERT_EQ(fat_make_fs(0, c.rule, c.cluster), fat_ok);
      for (const auto& f : files) {
        make_parents(f.path);
        ASSERT_EQ(write_file(f.path, f.data, 4000), fat_ok) << f.path;
      }
      // Churn: delete some, rename some, so the directory has holes and moved entries.
      for (int i = 0; i < 150; i += 3) {
        // Removes entries 0, 3, 6 and so on, 50 of the 150; the read-back below must skip the same
        // ones.
        ASSERT_EQ(
            fat_remove(("/many/entry number " + std::to_string(i) + " of a crowded directory.txt")
                           .c_str()),
            fat_ok);
      }
      // Moves the file to another directory, which exists by now because the deep file's parents
      // were made above.
      ASSERT_EQ(fat_rename("/UPPER.TXT", "/Level 0/Renamed upper.txt"), fat_ok);
    }
    const std::uint32_t offset = c.rule == 0 ? kMbrOffset : 0;
    EXPECT_EQ(fsck_complaints(tmp, image, offset), "");
    const std::string img = mtools_image(image, offset);
    for (const auto& f : files) {
      std::string path = f.path;
      if (path.find("/many/entry number ") == 0) {
        // The prefix is 19 characters long, and stoi stops at the space after the number.
        const int n = std::stoi(path.substr(19));
        if (n % 3 == 0) continue;
      }
      if (path == "/UPPER.TXT") path = "/Level 0/Renamed upper.txt";
      const std::string out = tmp.file("out.bin");
      // Without this, a copy that fails to appear could be mistaken for the previous file's data.
      std::filesystem::remove(out);
      const auto r = run_command("mcopy -n -i " + img + " " + shell_quote("::" + path) + " " +
                                 shell_quote(out));
      ASSERT_EQ(r.status, 0) << path << ": " << r.output;
      EXPECT_EQ(read_host_file(out), f.data) << path;
    }
    const auto mdir = run_command("mdir -i " + img + " ::/");
    // mdir pads the base name to eight columns and puts a space before the extension, so readme is
    // followed by three spaces.
    EXPECT_NE(mdir.output.find("readme   txt"), std::string::npos) << mdir.output;
    EXPECT_NE(mdir.output.find("A file with a rather long name.data"), std::string::npos);
    EXPECT_NE(mdir.output.find("mixed.Case.Name.tar.gz"), std::string::npos);
  }
}

TEST_F(fat_interop, engine_reads_what_mkfs_and_mcopy_write) {
  struct layout {
    const char* fat;
    std::uint32_t kib;
    const char* extra;
  };
  // 65536 KiB are 131072 sectors; with one sector per cluster that is far above the 65525 clusters
  // FAT32 needs.
  const layout cases[] = {{"12", 1440, ""}, {"16", 32768, ""}, {"32", 65536, "-s 1"}};
  std::vector<tree_file> files;
  files.push_back({"/plain.txt", pattern(999, 1)});
  files.push_back({"/lower.txt", pattern(4096, 2)});
  files.push_back({"/A long name written by mtools.bin", pattern(100000, 3)});
  files.push_back({"/dir one/Nested Long Name.dat", pattern(20000, 4)});
  for (int i = 0; i < 40; ++i) {
    files.push_back({"/dir one/crowd " + std::to_string(i) + " with a long name.txt",
                     pattern(50, static_cast<std::uint32_t>(i))});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("FAT") + c.fat);
    const std::string image = tmp.file("mk.img");
    // mkfs.fat -C creates the file itself and refuses one that already exists, such as the image
    // of the previous round.
    std::filesystem::remove(image);
    const auto mk = run_command(std::string("mkfs.fat -C -F ") + c.fat + " " + c.extra + " " +
                                image + " " + std::to_string(c.kib));
    ASSERT_EQ(mk.status, 0) << mk.output;
    ASSERT_EQ(run_command("mmd -i " + image + " '::/dir one'").status, 0);
    for (const auto& f : files) {
      const std::string src = tmp.file("src.bin");
      write_host_file(src, f.data);
      const auto r = run_command("mcopy -o -i " + image + " " + shell_quote(src) + " " +
                                 shell_quote("::" + f.path));
      ASSERT_EQ(r.status, 0) << r.output;
    }
    // Mounted only after mmd and mcopy are done, so the engine never holds a view of the volume
    // that a tool then changes.
    image_volume v(image);
    for (const auto& f : files) {
      std::vector<std::uint8_t> back;
      ASSERT_EQ(read_file(f.path, back), fat_ok) << f.path;
      EXPECT_EQ(back, f.data) << f.path;
    }
    std::vector<listed_entry> list;
    ASSERT_EQ(list_dir("/dir one", list), fat_ok);
    // Two dot entries, the nested file and the 40 crowd files. A long name broken into pieces or a
    // leftover entry would change the count.
    EXPECT_EQ(list.size(), 2u + 41u);
    bool found = false;
    for (const auto& e : list) found |= e.name == "Nested Long Name.dat";
    EXPECT_TRUE(found);
    // The engine then changes the tool-made volume (two FATs) and fsck.fat still agrees.
    ASSERT_EQ(write_file("/dir one/added by engine.txt", pattern(30000, 8)), fat_ok);
    ASSERT_EQ(fat_remove("/plain.txt"), fat_ok);
    ASSERT_EQ(fat_rename("/lower.txt", "/dir one/lower moved.txt"), fat_ok);
    ASSERT_EQ(fat_make_dir("/new dir"), fat_ok);
    std::uint32_t free_clusters = 0;
    fat_volume* fs = nullptr;
    ASSERT_EQ(fat_get_free("", free_clusters, fs), fat_ok);
    // While the volume is in use its free count is marked unknown; settling writes it.
    ASSERT_EQ(fat_settle(0), fat_ok);
    // mkfs.fat made the volume without an MBR, so it starts at offset 0.
    EXPECT_EQ(fsck_complaints(tmp, image, 0), "");
    const std::string out = tmp.file("out.bin");
    std::filesystem::remove(out);
    ASSERT_EQ(
        run_command("mcopy -n -i " + image + " '::/dir one/added by engine.txt' " + out).status, 0);
    // pattern gives the same bytes for the same arguments, so the data need not be kept from the
    // write.
    EXPECT_EQ(read_host_file(out), pattern(30000, 8));
  }
}

}  // namespace
}  // namespace zq5::securedisk::testing

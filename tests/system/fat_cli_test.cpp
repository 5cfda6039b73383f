// SPDX-License-Identifier: Apache-2.0
// zq5 fat on image files: copies that never leave a partial or truncated file, formats that
// refuse what they cannot make, images that are not files, and the check with its exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"

namespace zq5::test {
namespace {

namespace fs = std::filesystem;

// Standard output and error together.
shell_result run(const std::string& command) {
  return run_shell_combined("MTOOLS_SKIP_CHECK=1 " + command, 240000);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class system_fat_cli : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/sbin/mkfs.fat", "/sbin/fsck.fat"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    char pattern[] = "/tmp/zq5-fat-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    image = dir + "/v.img";
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
  // A volume made by mkfs.fat: 4 sectors per cluster, one reserved sector, 2 FATs; by default
  // FAT16 of 16 MiB.
  void make_volume(unsigned kib = 16384, int bits = 16) {
    const auto r = run("/sbin/mkfs.fat -C -F " + std::to_string(bits) + " -s 4 -R 1 " + image +
                       " " + std::to_string(kib));
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  shell_result fat(const std::string& args, bool json = false) {
    return run(std::string(ZQ5_CLI_BINARY) + (json ? " --json" : "") + " fat -i " + image + " " +
               args);
  }

  // Entries of dir other than the image and the names given.
  std::vector<std::string> strays(const std::vector<std::string>& expected) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name != "v.img" && std::find(expected.begin(), expected.end(), name) == expected.end()) {
        out.push_back(name);
      }
    }
    return out;
  }
  std::string dir;
  std::string image;
};

TEST_F(system_fat_cli, copies_open_their_source_before_touching_the_destination) {
  make_volume();
  spill(dir + "/in.txt", "payload\n");
  spill(dir + "/keep.txt", "old contents\n");
  ASSERT_EQ(::chmod((dir + "/keep.txt").c_str(), 0640), 0);
  fs::create_directory(dir + "/sub");
  ASSERT_EQ(fat("cp " + dir + "/in.txt ::/in.txt").exit_code, 0);

  // A missing volume file leaves the host file as it was, and no temporary file beside it.
  auto missing = fat("cp ::/none.txt " + dir + "/keep.txt");
  EXPECT_EQ(missing.exit_code, 1) << missing.out;
  EXPECT_NE(missing.out.find("zq5: ::/none.txt: no such file or directory"), std::string::npos)
      << missing.out;
  EXPECT_EQ(slurp(dir + "/keep.txt"), "old contents\n");

  // A host directory as the source makes no file in the volume.
  auto from_dir = fat("cp " + dir + "/sub ::/sub");
  EXPECT_EQ(from_dir.exit_code, 5) << from_dir.out;
  EXPECT_NE(from_dir.out.find("/sub: Is a directory"), std::string::npos) << from_dir.out;
  EXPECT_EQ(fat("ls ::/").out.find("sub"), std::string::npos);

  // A copy out replaces the destination whole and keeps its mode; devices are written in place.
  ASSERT_EQ(fat("cp ::/in.txt " + dir + "/keep.txt").exit_code, 0);
  EXPECT_EQ(slurp(dir + "/keep.txt"), "payload\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(fat("cp ::/in.txt /dev/null").exit_code, 0);
  ASSERT_EQ(fat("cp ::/in.txt " + dir + "/sub").exit_code, 0);
  EXPECT_EQ(slurp(dir + "/sub/in.txt"), "payload\n");
  EXPECT_EQ(strays({"in.txt", "keep.txt", "sub"}), std::vector<std::string>{});
}

// A copy that runs out of room leaves no partial file in the volume and its clusters free.
TEST_F(system_fat_cli, a_copy_that_fails_leaves_no_partial_file) {
  make_volume(2048, 12);
  const auto before = fat("df", true);
  ASSERT_EQ(before.exit_code, 0) << before.out;
  spill(dir + "/big.bin", std::string(3u << 20, 'x'));
  auto full = fat("cp " + dir + "/big.bin ::/big.bin");
  EXPECT_EQ(full.exit_code, 1) << full.out;
  EXPECT_NE(full.out.find("zq5: no space left on the volume: ::/big.bin"), std::string::npos)
      << full.out;
  EXPECT_EQ(fat("ls ::/").out.find("big.bin"), std::string::npos);
  EXPECT_EQ(fat("df", true).out, before.out);
  EXPECT_EQ(run("/sbin/fsck.fat -n " + image).exit_code, 0);
}

TEST_F(system_fat_cli, format_refuses_sizes_it_cannot_make_and_leaves_nothing) {
  struct case_t {
    const char* args;
    int exit_code;
  } refused[] = {
      {"--size 1K", 2},                    // too small for any volume
      {"--size 99999999999999999999", 2},  // does not fit 64 bits
      {"--size 20000000000G", 2},          // overflows when scaled
      {"--size 3T", 2},                    // more sectors than a disk can number
      {"--size 1000001", 2},               // not whole sectors
      {"--size 10Q", 2},
      {"--size 64K --cluster 3000", 1},  // the formatter refuses it
  };
  for (const auto& c : refused) {
    auto r = fat(std::string("format ") + c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << ": " << r.out;
    EXPECT_EQ(strays({}), std::vector<std::string>{}) << c.args;
    EXPECT_FALSE(fs::exists(image)) << c.args;
  }
  // An existing image stays as it was when the new size is refused.
  spill(image, "not a volume yet");
  EXPECT_NE(fat("format --size 1K").exit_code, 0);
  EXPECT_EQ(slurp(image), "not a volume yet");

  auto made = fat("format --size 2M");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  EXPECT_EQ(fs::file_size(image), 2u << 20);
  EXPECT_EQ(strays({}), std::vector<std::string>{});
  const auto check = run("/sbin/fsck.fat -n " + image);
  EXPECT_EQ(check.exit_code, 0) << check.out;
}

TEST_F(system_fat_cli, a_directory_as_the_image_is_an_error_with_its_reason) {
  image = dir;
  for (const char* args : {"ls", "df", "check", "format", "mkdir ::/x"}) {
    auto r = fat(args);
    EXPECT_EQ(r.exit_code, 5) << args << ": " << r.out;
    EXPECT_NE(r.out.find("directory"), std::string::npos) << args << ": " << r.out;
    EXPECT_EQ(r.out.find("Success"), std::string::npos) << args << ": " << r.out;
  }
  EXPECT_EQ(fat("format --size 1M").exit_code, 5);
}

// Sets FAT entry `cluster` of both FATs of the FAT16 volume made by make_volume.
void set_fat16_entry(const std::string& image, std::uint32_t cluster, std::uint16_t value) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  std::array<unsigned char, 512> boot{};
  f.read(reinterpret_cast<char*>(boot.data()), boot.size());
  const std::uint32_t sector = boot[11] | boot[12] << 8;
  const std::uint32_t reserved = boot[14] | boot[15] << 8;
  const std::uint32_t fat_sectors = boot[22] | boot[23] << 8;
  for (std::uint32_t copy = 0; copy < boot[16]; ++copy) {
    f.seekp((reserved + copy * fat_sectors) * sector + cluster * 2);
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    f.write(bytes, 2);
  }
}

TEST_F(system_fat_cli, check_reports_damage_and_repair_clears_it) {
  make_volume();
  spill(dir + "/a.txt", std::string(5000, 'a'));
  ASSERT_EQ(fat("cp " + dir + "/a.txt ::/a.txt").exit_code, 0);
  auto clean = fat("check");
  EXPECT_EQ(clean.exit_code, 0) << clean.out;
  EXPECT_NE(clean.out.find("clean"), std::string::npos) << clean.out;

  set_fat16_entry(image, 1000, 0xFFFF);  // a lost chain of one cluster
  const std::string damaged_image = slurp(image);
  auto found = fat("check");
  EXPECT_EQ(found.exit_code, 6) << found.out;
  EXPECT_NE(found.out.find("1 lost chain"), std::string::npos) << found.out;
  EXPECT_EQ(slurp(image), damaged_image);  // a check without --repair changes nothing
  auto json = fat("check", true);
  EXPECT_EQ(json.exit_code, 6);
  EXPECT_NE(json.out.find("\"lost_chains\":1,\"lost_clusters\":1"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"ok\":false,\"status\":\"FAT_DAMAGED\",\"message\":"),
            std::string::npos)
      << json.out;

  auto repaired = fat("check --repair");
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out;
  EXPECT_NE(repaired.out.find("repaired"), std::string::npos) << repaired.out;
  EXPECT_EQ(fat("check").exit_code, 0);
  const auto fsck = run("/sbin/fsck.fat -n " + image);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
  EXPECT_EQ(fat("cat ::/a.txt").out, std::string(5000, 'a'));
}

// The hidden --io-stats option reports the volume's device traffic on stderr.
TEST_F(system_fat_cli, io_stats_report_the_device_traffic) {
  make_volume();
  const auto r = fat("--io-stats mkdir ::/d");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  unsigned long long read = 0, written = 0, reads = 0, writes = 0;
  const std::size_t at = r.out.find("io: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at,
                        "io: sectors read %llu, sectors written %llu, read requests %llu, "
                        "write requests %llu",
                        &read, &written, &reads, &writes),
            4)
      << r.out;
  EXPECT_GT(read, 0u);
  EXPECT_GE(read, reads);
  EXPECT_GT(written, 0u);
  EXPECT_GE(written, writes);
  EXPECT_GT(writes, 0u);
}

}  // namespace
}  // namespace zq5::test

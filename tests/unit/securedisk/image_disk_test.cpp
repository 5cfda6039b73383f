// SPDX-License-Identifier: Apache-2.0
// The image-file block driver through the disk layer: geometry from the file, transfers,
// write protection, and failures that come back as disk errors.
#include "securedisk/image_disk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zq5::securedisk {
namespace {

// Runs the image-file driver over scratch files, both attached to drive 0 of the disk layer and
// called directly. The tests build a zero-filled image of a chosen size in a temporary directory,
// hand it to a driver and compare return codes, geometry and file contents. The layer is reached
// through free functions and a drive number, so its state is shared between tests and the fixture
// resets it before and after each one. A driver used directly has to be opened before it
// transfers.
class image_disk : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zq5-image-disk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    disk_reset();
  }
  void TearDown() override {
    disk_reset();
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string make_image(std::size_t bytes) {
    // The path is fixed, so a second call within one test truncates and replaces the earlier
    // image.
    const std::string path = dir_ + "/disk.img";
    std::vector<char> zeros(bytes);
    std::ofstream(path, std::ios::binary).write(zeros.data(), static_cast<std::streamsize>(bytes));
    return path;
  }
  static std::uint32_t ioctl_value(int command) {
    std::uint32_t value = 0;
    EXPECT_EQ(disk_ioctl(0, command, &value), disk_ok);
    return value;
  }
  std::string dir_;
};

TEST_F(image_disk, geometry_counts_whole_sectors_of_the_file) {
  // A trailing partial sector is not counted: 64 * 512 + 100 bytes give 64 sectors with 100 bytes
  // left over, and 8 * 4096 + 4000 bytes give 8.
  struct case_t {
    std::size_t bytes;
    std::uint16_t sector_size;
    std::uint32_t sectors;
  } cases[] = {{64 * 512, 512, 64}, {64 * 512 + 100, 512, 64}, {8 * 4096 + 4000, 4096, 8}};
  for (const auto& c : cases) {
    ASSERT_EQ(disk_attach(0, std::make_unique<image_disk_driver>(make_image(c.bytes), c.sector_size,
                                                                 false)),
              0);
    EXPECT_EQ(ioctl_value(disk_sector_count), c.sectors) << c.bytes;
    EXPECT_EQ(ioctl_value(disk_sector_size), c.sector_size) << c.bytes;
    EXPECT_EQ(disk_status(0), 0) << c.bytes;
  }
}

TEST_F(image_disk, transfers_reach_the_file_and_stay_inside_it) {
  const std::string path = make_image(32 * 512);
  ASSERT_EQ(disk_attach(0, std::make_unique<image_disk_driver>(path, 512, false)), 0);
  std::vector<std::uint8_t> out(3 * 512);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  // Sectors 29 to 31 are the last three of the 32, so this transfer ends exactly at the end of the
  // image.
  ASSERT_EQ(disk_write(0, out.data(), 29, 3), disk_ok);
  ASSERT_EQ(disk_ioctl(0, disk_sync, nullptr), disk_ok);
  std::vector<std::uint8_t> in(out.size());
  ASSERT_EQ(disk_read(0, in.data(), 29, 3), disk_ok);
  EXPECT_EQ(in, out);

  std::ifstream file(path, std::ios::binary);
  file.seekg(29 * 512);
  std::vector<char> stored(out.size());
  file.read(stored.data(), static_cast<std::streamsize>(stored.size()));
  // Plain char may be signed, so bytes from 0x80 up would compare as negative numbers without the
  // cast.
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), out.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

  // The driver itself refuses sectors past the image, whatever the layer above lets through.
  image_disk_driver direct(path, 512, false);
  disk_geometry g;
  ASSERT_EQ(direct.open(g), 0);
  // Sector 31 exists but 32 does not: a range that is only partly inside is refused too.
  EXPECT_EQ(direct.read(in.data(), 31, 2), 1);
  EXPECT_EQ(direct.write(out.data(), 32, 1), 1);
  // Start plus count wraps to 0 in 32 bits, so a bounds check on the wrapped sum would let this
  // one through.
  EXPECT_EQ(direct.read(in.data(), 0xFFFFFFFFu, 1), 1);
  // An unchanged size shows that the refused write at sector 32 did not extend the file.
  EXPECT_EQ(std::filesystem::file_size(path), 32u * 512);
}

TEST_F(image_disk, a_read_only_image_is_a_protected_disk) {
  const std::string path = make_image(16 * 512);
  ASSERT_EQ(disk_attach(0, std::make_unique<image_disk_driver>(path, 512, true)), 0);
  EXPECT_EQ(disk_status(0), disk_status_protected);
  std::vector<std::uint8_t> sector(512, 0xAB);
  EXPECT_EQ(disk_write(0, sector.data(), 0, 1), disk_write_protected);
  image_disk_driver direct(path, 512, true);
  disk_geometry g;
  ASSERT_EQ(direct.open(g), 0);
  EXPECT_TRUE(g.write_protected);
  EXPECT_EQ(direct.write(sector.data(), 0, 1), 1);
  EXPECT_EQ(disk_read(0, sector.data(), 0, 1), disk_ok);
  // The buffer held 0xAB before the read, so zeros prove both that the read filled it and that
  // neither refused write reached the image.
  EXPECT_EQ(sector, std::vector<std::uint8_t>(512, 0));
}

TEST_F(image_disk, an_image_that_cannot_be_opened_is_not_attached) {
  image_disk_driver missing(dir_ + "/none.img", 512, true);
  disk_geometry g;
  EXPECT_EQ(missing.open(g), 1);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  image_disk_driver directory(dir_, 512, false);
  EXPECT_EQ(directory.open(g), 1);
  EXPECT_NE(directory.error().find("directory"), std::string::npos) << directory.error();
  // POSIX lets a directory be opened read-only, so this case cannot rely on the host's open call
  // failing as it does for writing.
  EXPECT_EQ(disk_attach(0, std::make_unique<image_disk_driver>(dir_, 512, true)), 1);
  EXPECT_EQ(disk_status(0), disk_status_not_ready);
}

// A write the host refuses is a disk error for the engine to report, not a dead process.
TEST_F(image_disk, a_failed_host_write_is_a_disk_error) {
  const std::string path = make_image(64 * 512);
  // The file size limit is set in a child so that the test process keeps its own. The child leaves
  // through _exit, which skips the fixture's teardown, and its exit code names the step that
  // failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is 8192 bytes: sectors 0 to 3 end at 2048 and can be written, while sector 40
    // starts at 20480 and cannot, although the file is already longer than that.
    const rlimit limit{16 * 512, 16 * 512};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    if (disk_attach(0, std::make_unique<image_disk_driver>(path, 512, false)) != 0) ::_exit(11);
    std::vector<std::uint8_t> data(4 * 512, 0x11);
    if (disk_write(0, data.data(), 0, 4) != disk_ok) ::_exit(12);
    if (disk_write(0, data.data(), 40, 4) != disk_error) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zq5::securedisk

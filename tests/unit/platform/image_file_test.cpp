// SPDX-License-Identifier: Apache-2.0
// The image file: whole transfers at an offset, refusals of what is not an image, and failed
// writes that come back as errors instead of signals.
#include "platform/image_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zq5::platform {
namespace {

class platform_image_file : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zq5-image-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A file of `size` bytes, byte i holding i mod 251.
  std::string make_file(const std::string& name, std::size_t size) {
    const std::string path = dir_ + "/" + name;
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }
  std::string dir_;
};

TEST_F(platform_image_file, reads_and_writes_whole_ranges_at_an_offset) {
  const std::string path = make_file("disk.img", 4096);
  image_file image;
  ASSERT_TRUE(image.open(path, true)) << image.error();
  EXPECT_EQ(image.size(), 4096u);

  std::vector<std::uint8_t> got(512);
  ASSERT_TRUE(image.read_at(1000, got.data(), got.size())) << image.error();
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (1000 + i) % 251) << i;

  const std::vector<std::uint8_t> data(700, 0xA5);
  ASSERT_TRUE(image.write_at(3800, data.data(), data.size())) << image.error();
  EXPECT_EQ(image.size(), 4500u);  // grown by the write past the end
  ASSERT_TRUE(image.sync()) << image.error();

  // Another open sees the bytes, and a read that would run past the end fails whole.
  image_file again;
  ASSERT_TRUE(again.open(path, false)) << again.error();
  EXPECT_EQ(again.size(), 4500u);
  ASSERT_TRUE(again.read_at(3800, got.data(), 512));
  EXPECT_EQ(got, std::vector<std::uint8_t>(512, 0xA5));
  EXPECT_FALSE(again.read_at(4000, got.data(), 512));
  EXPECT_FALSE(again.error().empty());

  // A moved image keeps its file; the moved-from one is closed.
  image_file moved = std::move(again);
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(again.is_open());  // NOLINT(bugprone-use-after-move): the state after a move
  EXPECT_TRUE(moved.read_at(0, got.data(), 16));
}

TEST_F(platform_image_file, refuses_what_is_not_an_image_with_a_reason) {
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct case_t {
    std::string path;
    bool writable;
    const char* reason;  // part of the error text
  } cases[] = {
      {dir_, false, "directory"},
      {dir_, true, "directory"},
      {dir_ + "/missing.img", false, "No such file"},
      {fifo, false, "pipe"},  // refused at once, not left waiting for a writer
      {"/dev/null", true, "character device"},
  };
  for (const auto& c : cases) {
    image_file image;
    EXPECT_FALSE(image.open(c.path, c.writable)) << c.path;
    EXPECT_FALSE(image.is_open());
    EXPECT_NE(image.error().find(c.reason), std::string::npos) << c.path << ": " << image.error();
  }
}

TEST_F(platform_image_file, a_read_only_image_refuses_writes) {
  const std::string path = make_file("ro.img", 1024);
  image_file image;
  ASSERT_TRUE(image.open(path, false));
  const std::uint8_t byte = 0xFF;
  EXPECT_FALSE(image.write_at(0, &byte, 1));
  EXPECT_NE(image.error().find("read-only"), std::string::npos) << image.error();
  std::uint8_t first = 0xEE;
  ASSERT_TRUE(image.read_at(0, &first, 1));
  EXPECT_EQ(first, 0);                               // untouched
  EXPECT_FALSE(image_file{}.write_at(0, &byte, 1));  // nor does a closed one take any
}

// A write the host cannot store (here: past the file size limit) fails with the host's reason,
// and the process lives on; SIGXFSZ is ignored, as a mapping would have no way to do.
TEST_F(platform_image_file, a_write_the_host_refuses_is_an_error_not_a_signal) {
  const std::string path = make_file("limited.img", 8192);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16384, 16384};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    image_file image;
    if (!image.open(path, true)) ::_exit(11);
    const std::vector<std::uint8_t> data(4096, 1);
    if (!image.write_at(8192, data.data(), data.size())) ::_exit(12);  // inside the limit
    // Crosses the limit part way: the first part may land, the whole write still fails.
    if (image.write_at(14336, data.data(), data.size())) ::_exit(13);
    if (image.error().find("too large") == std::string::npos) ::_exit(14);
    if (image.write_at(20000, data.data(), data.size())) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zq5::platform

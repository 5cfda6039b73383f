// SPDX-License-Identifier: Apache-2.0
// Host files that zq5 writes (-o) in a shared, sticky directory where others plant objects under
// the name: a file of theirs, a symbolic link, a FIFO. Nothing is written through them, nothing
// blocks, and the copy is never readable by others on its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"

namespace zq5::test {
namespace {

namespace fs = std::filesystem;

// Another local user: nobody.
constexpr uid_t k_other = 65534;
constexpr gid_t k_other_group = 65534;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A planted object: made by `plant` under shared/x, then given to another user or not; zq5 must
// refuse it with `refusal` in its message, leave shared/ as it was and write nothing where a link
// leads.
struct planted {
  const char* what;
  std::function<void(const std::string& path, const std::string& theirs)> plant;
  const char* refusal;
};

class system_cli_output : public cli_fixture {
 protected:
  void SetUp() override {
    cli_fixture::SetUp();
    // As /tmp: everybody may write, only owners may remove.
    shared = work + "/shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // Where another user's link may lead.
    theirs = work + "/theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  }

  void expect_refused(const planted& p, bool other_user) {
    SCOPED_TRACE(p.what);
    const std::string path = shared + "/x";
    p.plant(path, theirs);
    if (other_user) {
      ASSERT_EQ(::lchown(path.c_str(), k_other, k_other_group), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const std::vector<std::string> shared_before = entries(shared);
    const std::vector<std::string> theirs_before = entries(theirs);

    const auto r = zq5("random 16 -o " + path);
    EXPECT_EQ(r.exit_code, 5) << r.out;
    EXPECT_NE(r.out.find("zq5: " + path + ": " + p.refusal), std::string::npos) << r.out;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(entries(shared), shared_before);
    EXPECT_EQ(entries(theirs), theirs_before);
    for (const auto& name : entries(theirs)) EXPECT_EQ(slurp(theirs + "/" + name), "theirs\n");
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(slurp(path), "theirs\n");
    }
    fs::remove(path);
    for (const auto& name : entries(theirs)) fs::remove(theirs + "/" + name);
  }

  std::string shared;
  std::string theirs;
};

const planted k_links_and_fifos[] = {
    {"a link to a file that does not exist yet",
     [](const std::string& path, const std::string& to) {
       ASSERT_EQ(::symlink((to + "/loot").c_str(), path.c_str()), 0);
     },
     "a symbolic link"},
    {"a link to an existing file",
     [](const std::string& path, const std::string& to) {
       spill(to + "/loot", "theirs\n");
       ASSERT_EQ(::chmod((to + "/loot").c_str(), 0666), 0);
       ASSERT_EQ(::symlink((to + "/loot").c_str(), path.c_str()), 0);
     },
     "a symbolic link"},
    // Without a reader, opening it for writing would block for good.
    {"a FIFO",
     [](const std::string& path, const std::string&) {
       ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
     },
     "not a regular file or a terminal"},
};

// The user's own links and FIFOs are refused as well: a name in a shared directory may have been
// swapped for one, and data written through them goes where the link or the reader says.
TEST_F(system_cli_output, links_and_fifos_are_never_written_through) {
  vtoken_process token(dir, "Q5OUT-1");
  ASSERT_TRUE(token.ready());
  for (const auto& p : k_links_and_fifos) expect_refused(p, false);
  // A link's target stays untouched when the link is the user's own too.
  spill(theirs + "/loot", "theirs\n");
  ASSERT_EQ(::symlink((theirs + "/loot").c_str(), (shared + "/own").c_str()), 0);
  EXPECT_EQ(zq5("random 16 -o " + shared + "/own").exit_code, 5);
  EXPECT_EQ(slurp(theirs + "/loot"), "theirs\n");
  // Character devices of root or the user are written in place.
  const auto null = zq5("random 16 -o /dev/null");
  EXPECT_EQ(null.exit_code, 0) << null.out;
}

TEST_F(system_cli_output, objects_of_another_user_are_refused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant objects as another user";
  vtoken_process token(dir, "Q5OUT-2");
  ASSERT_TRUE(token.ready());
  for (const auto& p : k_links_and_fifos) expect_refused(p, true);
  // Their file, writable by everybody: replacing it would give them the data.
  expect_refused({"a file of theirs of mode 0666",
                  [](const std::string& path, const std::string&) {
                    spill(path, "theirs\n");
                    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
                  },
                  "owned by another user (uid 65534)"},
                 true);
}

// The copy is 0600 from its creation to the rename, whatever mode the file it replaces has;
// that mode is the file's once it is complete.
TEST_F(system_cli_output, the_copy_is_private_until_it_is_complete) {
  vtoken_process token(dir, "Q5OUT-3");
  ASSERT_TRUE(token.ready());
  const std::string out = shared + "/out.bin";
  spill(out, "old\n");
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  const std::string input = work + "/in";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  shell_result r{-1, {}};
  std::thread run([&] {
    r = run_shell_combined("ZQ5_CIPHER_KEY=00112233445566778899aabbccddeeff " ZQ5_CLI_BINARY
                           " encrypt --alg sm4-ecb -i " +
                           input + " -o " + out);
  });
  // zq5 opens its input, then makes the copy, then waits for data. Opened without blocking, so
  // that a zq5 that never opens it fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int feed = -1;
  while (feed < 0 && std::chrono::steady_clock::now() < deadline) {
    feed = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (feed < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string copy;
  while (feed >= 0 && copy.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& name : entries(shared)) {
      if (name.rfind(".zq5-copy-", 0) == 0) copy = shared + "/" + name;
    }
    if (copy.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct stat st {};
  const bool seen = !copy.empty() && ::stat(copy.c_str(), &st) == 0;
  const std::string block(16, 'a');
  if (feed >= 0) {
    EXPECT_EQ(::write(feed, block.data(), block.size()), 16);
    ::close(feed);
  }
  run.join();
  ASSERT_TRUE(seen) << "no copy beside " << out << "\n" << r.out;
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666U);
  EXPECT_EQ(st.st_size, 32);  // a block of data and a block of padding
  EXPECT_EQ(entries(shared), std::vector<std::string>{"out.bin"});
}

}  // namespace
}  // namespace zq5::test

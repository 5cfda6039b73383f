// SPDX-License-Identifier: Apache-2.0
#include "core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace zq5::vtoken {
namespace {

namespace fs = std::filesystem;

// Calls the functions that open private directories, regular files and temp files directly,
// without starting a token, and checks what they accept, what they report and which modes new
// files get. Each test has a temporary tree of its own with a victim file in it. The directory and
// file tests run through tables in which a row gives the path or name, whether it may be created
// and the expected outcome. Modes are read from the path itself without following links, so a link
// cannot pass for the file that was asked for.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty text, which then fails the comparison with the
// victim's content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the type bits along with the permissions, so callers mask with 07777. On failure it
// gives 0, which matches no mode expected here.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class private_files : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vtoken_private_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    victim_ = root_ / "victim";
    write_file(victim_, "precious\n", 0600);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path victim_;
};

// Accepted directories must come back as an open descriptor on the right directory, refused ones
// as an empty descriptor with a reason.
TEST_F(private_files, directory_is_taken_only_when_private) {
  struct dir_case {
    const char* name;
    std::function<std::string(const fs::path& base)> prepare;
    bool create;
    const char* refusal;  // nullptr: accepted
  };
  const dir_case cases[] = {
      {"own, 0700",
       [](const fs::path& base) {
         fs::create_directory(base / "d");
         ::chmod((base / "d").c_str(), 0700);
         return (base / "d").string();
       },
       false, nullptr},
      {"own, 0755: others may look, not write",
       [](const fs::path& base) {
         fs::create_directory(base / "d");
         ::chmod((base / "d").c_str(), 0755);
         // The trailing slash is harmless on a real directory, so handling it for links must not
         // turn this one away.
         return (base / "d").string() + "/";
       },
       false, nullptr},
      {"missing, created with its parents",
       [](const fs::path& base) { return (base / "a/b/c").string(); }, true, nullptr},
      {"missing, not created", [](const fs::path& base) { return (base / "gone").string(); }, false,
       "No such file"},
      {"group writable",
       [](const fs::path& base) {
         // Creation is allowed in this row and the ones after it, yet that must not make an
         // existing directory acceptable. The message has to show the mode it was found with.
         fs::create_directory(base / "d");
         ::chmod((base / "d").c_str(), 0770);
         return (base / "d").string();
       },
       true, "mode 0770"},
      {"writable by others",
       [](const fs::path& base) {
         // Mode 0703 gives the group nothing and others write and search, so this row tests the
         // bit for others by itself.
         fs::create_directory(base / "d");
         ::chmod((base / "d").c_str(), 0703);
         return (base / "d").string();
       },
       true, "mode 0703"},
      {"symbolic link",
       [](const fs::path& base) {
         fs::create_directory(base / "d");
         fs::create_directory_symlink(base / "d", base / "l");
         return (base / "l").string();
       },
       true, "symbolic link"},
      {"symbolic link with trailing slashes",
       [](const fs::path& base) {
         fs::create_directory(base / "d");
         fs::create_directory_symlink(base / "d", base / "l");
         // There are two slashes because removing just one would leave a path that still resolves
         // the link.
         return (base / "l").string() + "//";
       },
       true, "symbolic link"},
      {"a file",
       [](const fs::path& base) {
         write_file(base / "f", "", 0600);
         return (base / "f").string();
       },
       true, "not a directory"},
      {"another user's",
       [](const fs::path& base) {
         fs::create_directory(base / "d");
         ::chmod((base / "d").c_str(), 0700);
         // Only root can give it away; otherwise the root directory is another user's.
         return ::geteuid() == 0 && ::chown((base / "d").c_str(), 65534, 65534) == 0
                    ? (base / "d").string()
                    : std::string("/");
       },
       true, "owned by uid"},
  };
  int n = 0;
  for (const dir_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root_ / ("case" + std::to_string(n++));
    fs::create_directory(base);
    const std::string path = c.prepare(base);
    std::string error;
    const unique_fd fd = open_private_directory(path, c.create, &error);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(fd) << error;
      struct stat by_fd;
      struct stat by_path;
      ASSERT_EQ(::fstat(fd.get(), &by_fd), 0);
      ASSERT_EQ(::stat(path.c_str(), &by_path), 0);
      // The descriptor and the path must lead to the same inode, so the caller works on the very
      // directory that was checked.
      EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
      if (c.create) {
        // The one accepted row that creates is a/b/c. Looking at a, the topmost new directory,
        // shows that the parents are made private as well and not only the last one.
        EXPECT_EQ(mode_of(base / "a") & 07777, 0700u);
      }
    } else {
      EXPECT_FALSE(fd);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
  }
}

// Opens names relative to a directory descriptor. A link or FIFO has to be refused promptly,
// whether the access is for reading or for writing.
TEST_F(private_files, regular_file_opens_never_follow_or_block) {
  write_file(root_ / "plain", "text", 0600);
  fs::create_symlink(victim_, root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "dir");
  const int dir_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  struct open_case {
    const char* name;
    int access;
    bool create;
    bool opens;
    int error_code;  // when it does not open
    const char* reason;
  };
  // A writable open of a FIFO nobody reads, or a read-only one nobody writes, blocked before.
  const open_case cases[] = {
      {"plain", O_RDONLY, false, true, 0, nullptr},
      {"plain", O_WRONLY | O_APPEND, true, true, 0, nullptr},
      {"link", O_RDONLY, false, false, 0, "symbolic link"},
      {"link", O_WRONLY | O_APPEND, true, false, 0, "symbolic link"},
      {"fifo", O_RDONLY, false, false, 0, "not a regular file"},
      {"fifo", O_WRONLY, true, false, 0, "not a regular file"},
      {"dir", O_RDONLY, false, false, 0, "not a regular file"},
      {"missing", O_RDONLY, false, false, ENOENT, nullptr},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.create ? ", create" : ""));
    std::string error;
    // The three results start with values the function must change: -1 is never expected, and
    // created has to turn false. The code stays 0 when a rule refuses the file and carries errno,
    // such as ENOENT, when the system does.
    int code = -1;
    bool created = true;
    const unique_fd fd =
        open_regular_file(dir_fd, c.name, c.access, c.create, &error, &code, &created);
    EXPECT_EQ(static_cast<bool>(fd), c.opens) << error;
    EXPECT_FALSE(created);
    if (c.opens) {
      // Opening without blocking keeps a FIFO from holding the caller, but the flag must not stay
      // on the descriptor that is handed out.
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      EXPECT_EQ(code, c.error_code);
      if (c.reason != nullptr) {
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      }
    }
  }
  EXPECT_EQ(read_file(victim_), "precious\n");

  // A new file is private whatever the umask.
  const mode_t old_mask = ::umask(0);
  bool created = false;
  std::string error;
  const unique_fd fresh =
      open_regular_file(dir_fd, "fresh", O_WRONLY, true, &error, nullptr, &created);
  ::umask(old_mask);
  ASSERT_TRUE(fresh) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(mode_of(root_ / "fresh") & 07777, 0600u);
  ::close(dir_fd);
}

TEST_F(private_files, temp_files_are_new_private_and_unpredictable) {
  const int dir_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string name;
    std::string error;
    const unique_fd fd = create_temp_file(dir_fd, ".x.tmp.", &name, &error);
    ASSERT_TRUE(fd) << error;
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(name.rfind(".x.tmp.", 0), 0u) << name;
    // The prefix has 7 characters, so the name must be longer than 15: at least 9 characters have
    // to vary behind it.
    EXPECT_GT(name.size(), std::string(".x.tmp.").size() + 8) << name;
    EXPECT_EQ(mode_of(root_ / name) & 07777, 0600u);
    names.insert(name);
  }
  // The set drops duplicates, so 20 entries mean that no name came twice. The files stay in place
  // during the loop, so each new name also had to avoid the ones before it.
  EXPECT_EQ(names.size(), 20u);
  ::close(dir_fd);
}

}  // namespace
}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// The machine-wide lock across threads and processes (fork): exclusion, recursion, bounded
// waits, dead holders, and objects another user planted or tampered with.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zq5::platform {
namespace {

// Runs body in a child process; its result becomes the exit code.
template <class Body>
pid_t spawn(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int code(lock_outcome outcome) {
  return 10 + static_cast<int>(outcome);
}

// In a child: one attempt, released again when taken.
int try_in_child(const std::string& name, std::uint32_t timeout_ms) {
  return exit_code(spawn([&] {
    auto mutex = open_named_mutex(name);
    const lock_outcome outcome = mutex->lock(timeout_ms);
    if (outcome == lock_outcome::acquired) mutex->unlock();
    return code(outcome);
  }));
}

void put(int fd, char c) {
  ASSERT_EQ(::write(fd, &c, 1), 1);
}

char get(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

// Every test gets a private lock directory, so no other process of the machine can interfere.
class platform_named_mutex : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zq5-locks-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("ZQ5_LOCK_DIR");
    if (old != nullptr) saved_ = old;
    const char* space = std::getenv("ZQ5_LOCK_NAMESPACE");
    if (space != nullptr) saved_namespace_ = space;
    ::setenv("ZQ5_LOCK_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) {
      ::unsetenv("ZQ5_LOCK_DIR");
    } else {
      ::setenv("ZQ5_LOCK_DIR", saved_.c_str(), 1);
    }
    if (saved_namespace_.empty()) {
      ::unsetenv("ZQ5_LOCK_NAMESPACE");
    } else {
      ::setenv("ZQ5_LOCK_NAMESPACE", saved_namespace_.c_str(), 1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string fresh_name(std::string_view tag) {
    static int counter = 0;
    return "Global\\zq5-test-" + std::to_string(++counter) + "-" + std::string(tag);
  }

  std::string dir_;
  std::string saved_;
  std::string saved_namespace_;
};

TEST_F(platform_named_mutex, second_process_waits_until_the_holder_releases) {
  const std::string name = fresh_name("order");
  auto mutex = open_named_mutex(name);
  ASSERT_EQ(mutex->lock(1000), lock_outcome::acquired);

  int events[2];
  ASSERT_EQ(::pipe(events), 0);
  const pid_t child = spawn([&] {
    auto own = open_named_mutex(name);
    put(events[1], 'R');
    if (own->lock(30000) != lock_outcome::acquired) return 2;
    put(events[1], 'C');
    return own->unlock() ? 0 : 3;
  });
  ASSERT_EQ(get(events[0]), 'R');
  // Give a broken lock every chance to let the child through before the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  put(events[1], 'P');
  EXPECT_TRUE(mutex->unlock());
  ::close(events[1]);
  EXPECT_EQ(exit_code(child), 0);
  std::string order;
  for (char c; (c = get(events[0])) != '\0';) order += c;
  ::close(events[0]);
  EXPECT_EQ(order, "PC");
}

TEST_F(platform_named_mutex, a_wait_has_a_bound_and_names_the_holder) {
  const std::string name = fresh_name("timed");
  auto mutex = open_named_mutex(name);
  ASSERT_EQ(mutex->lock(0), lock_outcome::acquired);

  EXPECT_EQ(try_in_child(name, 0), code(lock_outcome::timed_out));
  int reported = -1;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = spawn([&] {
    auto own = open_named_mutex(name);
    const lock_outcome outcome = own->lock(50);
    const int holder = own->last_holder();
    if (::write(pipe_fds[1], &holder, sizeof holder) != sizeof holder) return 1;
    return code(outcome);
  });
  EXPECT_EQ(exit_code(child), code(lock_outcome::timed_out));
  ASSERT_EQ(::read(pipe_fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
  EXPECT_EQ(reported, ::getpid());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  // Recursive only for the owning thread: another thread of this process is kept out too, and
  // cannot release a hold it does not have.
  lock_outcome other = lock_outcome::unusable;
  bool other_unlock = true;
  std::thread([&] {
    other = mutex->lock(20);
    other_unlock = mutex->unlock();
  }).join();
  EXPECT_EQ(other, lock_outcome::timed_out);
  EXPECT_FALSE(other_unlock);

  EXPECT_TRUE(mutex->unlock());
  EXPECT_EQ(try_in_child(name, 50), code(lock_outcome::acquired));
}

TEST_F(platform_named_mutex, is_recursive_for_the_owning_thread_through_any_handle) {
  const std::string name = fresh_name("recursive");
  auto mutex = open_named_mutex(name);
  auto again = open_named_mutex(name);
  ASSERT_EQ(mutex->lock(0), lock_outcome::acquired);
  ASSERT_EQ(again->lock(0), lock_outcome::acquired);
  EXPECT_EQ(mutex->holds(), 2);
  EXPECT_TRUE(again->unlock());
  EXPECT_EQ(try_in_child(name, 0), code(lock_outcome::timed_out));
  EXPECT_TRUE(mutex->unlock());
  EXPECT_FALSE(mutex->unlock());
  EXPECT_EQ(mutex->holds(), 0);
  EXPECT_EQ(try_in_child(name, 0), code(lock_outcome::acquired));
}

TEST_F(platform_named_mutex, a_holder_that_dies_releases_it_at_once) {
  const std::string name = fresh_name("killed");
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const pid_t child = spawn([&] {
    auto own = open_named_mutex(name);
    if (own->lock(1000) != lock_outcome::acquired) return 2;
    put(held[1], 'h');
    ::pause();
    return 0;
  });
  ASSERT_EQ(get(held[0]), 'h');
  auto mutex = open_named_mutex(name);
  EXPECT_EQ(mutex->lock(0), lock_outcome::timed_out);
  ::kill(child, SIGKILL);
  EXPECT_EQ(exit_code(child), 128 + SIGKILL);
  EXPECT_EQ(mutex->lock(5000), lock_outcome::acquired);
  EXPECT_TRUE(mutex->unlock());
  ::close(held[0]);
  ::close(held[1]);
}

TEST_F(platform_named_mutex, a_forked_child_does_not_share_the_parents_hold) {
  const std::string name = fresh_name("fork");
  auto mutex = open_named_mutex(name);
  ASSERT_EQ(mutex->lock(0), lock_outcome::acquired);
  // The child inherits the open lock file; it must still be kept out while the parent holds it.
  EXPECT_EQ(exit_code(spawn([&] { return code(mutex->lock(0)); })), code(lock_outcome::timed_out));
  EXPECT_TRUE(mutex->unlock());
  EXPECT_EQ(exit_code(spawn([&] {
              const lock_outcome outcome = mutex->lock(0);
              if (outcome == lock_outcome::acquired) mutex->unlock();
              return code(outcome);
            })),
            code(lock_outcome::acquired));
}

TEST_F(platform_named_mutex, the_lock_file_is_read_only_for_everybody) {
  const std::string name = fresh_name("mode");
  auto mutex = open_named_mutex(name);
  ::umask(077);
  ASSERT_EQ(mutex->lock(0), lock_outcome::acquired);
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::lstat(lock_file_path(name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0444U);
  EXPECT_TRUE(mutex->unlock());
}

// Objects someone planted under the lock's name (or a lock directory others may rewrite): the
// lock is refused at once with a reason, never waited on or used unsafely.
TEST_F(platform_named_mutex, planted_or_unsafe_objects_are_refused_without_hanging) {
  const struct {
    const char* what;
    void (*plant)(const std::string& path);
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0666); }},
      {"a symlink", [](const std::string& p) { ::symlink("/etc/passwd", p.c_str()); }},
      {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }},
      {"a file others may write",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
         ::fchmod(fd, 0666);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fresh_name("planted");
    c.plant(lock_file_path(name));
    auto mutex = open_named_mutex(name);
    EXPECT_EQ(mutex->lock(5000), lock_outcome::unusable);
    EXPECT_FALSE(mutex->problem().empty());
    EXPECT_EQ(mutex->holds(), 0);
  }
  // A lock directory that others may write to without the sticky bit lets them swap the file.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto mutex = open_named_mutex(fresh_name("open-directory"));
  EXPECT_EQ(mutex->lock(0), lock_outcome::unusable);
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  EXPECT_EQ(mutex->lock(0), lock_outcome::acquired);
  EXPECT_TRUE(mutex->unlock());
}

// The file's owner may unlink or replace it; a caller that waited on the old file must not
// take it as the lock once the name leads elsewhere.
TEST_F(platform_named_mutex, a_replaced_file_is_not_taken_for_the_lock) {
  const std::string name = fresh_name("replaced");
  const std::string path = lock_file_path(name);
  auto mutex = open_named_mutex(name);
  ASSERT_EQ(mutex->lock(0), lock_outcome::acquired);
  int events[2];
  ASSERT_EQ(::pipe(events), 0);
  const pid_t child = spawn([&] {
    auto own = open_named_mutex(name);
    // A first attempt opens the old file, which the next one waits on.
    if (own->lock(0) != lock_outcome::timed_out) return 1;
    put(events[1], 'w');
    const lock_outcome outcome = own->lock(10000);
    // Holding now: the name must lead to the file this process holds.
    struct stat named {};
    const bool same = ::stat(path.c_str(), &named) == 0;
    put(events[1], outcome == lock_outcome::acquired && same ? 'a' : 'x');
    if (outcome == lock_outcome::acquired) own->unlock();
    return 0;
  });
  ASSERT_EQ(get(events[0]), 'w');
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Somebody else takes the new file first and holds it: the child must wait for that one.
  auto replacement_holder = spawn([&] {
    auto other = open_named_mutex(name);
    if (other->lock(1000) != lock_outcome::acquired) return 2;
    put(events[1], 'n');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    put(events[1], 'r');
    other->unlock();
    return 0;
  });
  EXPECT_EQ(get(events[0]), 'n');
  EXPECT_TRUE(mutex->unlock());  // the old file is free now, but no longer the lock
  EXPECT_EQ(get(events[0]), 'r');
  EXPECT_EQ(get(events[0]), 'a');
  EXPECT_EQ(exit_code(replacement_holder), 0);
  EXPECT_EQ(exit_code(child), 0);
  ::close(events[0]);
  ::close(events[1]);
}

// A lock file that another user made can be replaced by them at any moment, which would split
// the callers that opened the old file from those that open the new one: it is not used, and the
// processes of this user meet on a file of their own, which root laid down files displace. One
// that another user made under this user's own name is refused.
TEST_F(platform_named_mutex, only_a_lock_file_of_root_or_this_user_is_locked) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's lock file needs root to make";
  const uid_t other = 65534;
  const auto flocked = [](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    while (std::getline(locks, line)) {
      if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const std::string name = fresh_name("owner");
  const std::string shared = lock_file_path(name);
  const std::string own = shared + "-u0";
  const int made = ::open(shared.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0444);
  ASSERT_GE(made, 0);
  ::close(made);
  ASSERT_EQ(::chown(shared.c_str(), other, other), 0);
  auto mutex = open_named_mutex(name);
  ASSERT_EQ(mutex->lock(0), lock_outcome::acquired);
  EXPECT_FALSE(flocked(shared));
  EXPECT_TRUE(flocked(own));
  EXPECT_TRUE(mutex->unlock());
  // Root lays down the shared file: the next hold takes it.
  ASSERT_EQ(::unlink(shared.c_str()), 0);
  const int laid = ::open(shared.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0444);
  ASSERT_GE(laid, 0);
  ::close(laid);
  ASSERT_EQ(mutex->lock(0), lock_outcome::acquired);
  EXPECT_TRUE(flocked(shared));
  EXPECT_FALSE(flocked(own));
  EXPECT_TRUE(mutex->unlock());

  const std::string planted_name = fresh_name("planted-own");
  const std::string planted_shared = lock_file_path(planted_name);
  for (const std::string& path : {planted_shared, planted_shared + "-u0"}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0444);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chown(path.c_str(), other, other), 0);
  }
  auto planted = open_named_mutex(planted_name);
  EXPECT_EQ(planted->lock(0), lock_outcome::unusable);
  EXPECT_NE(planted->problem().find("another user"), std::string::npos) << planted->problem();
}

// The install's tmpfiles.d rule lays down the file of the call lock of the initial filter.
TEST_F(platform_named_mutex, the_tmpfiles_rule_names_the_call_lock_file) {
  ::setenv("ZQ5_LOCK_DIR", "/run/lock", 1);
  ::unsetenv("ZQ5_LOCK_NAMESPACE");
  const std::string path = lock_file_path("Global\\q5,vid_5a51&,");
  std::ifstream rule(ZQ5_TMPFILES_RULE);
  std::string line;
  bool named = false;
  while (std::getline(rule, line)) {
    if (line == "f " + path + " 0444 root root -") named = true;
  }
  EXPECT_TRUE(named) << path;
}

// The namespace setting renames the lock file, always inside the lock directory; a value that
// could lead elsewhere (or is no name at all) is ignored, and the shared lock stays.
TEST_F(platform_named_mutex, a_namespace_renames_the_lock_only_within_the_directory) {
  const std::string name = "Global\\q5,vid_5a51&,";
  ::unsetenv("ZQ5_LOCK_NAMESPACE");
  const std::string shared = lock_file_path(name);
  const struct {
    const char* value;
    bool taken;
  } cases[] = {
      {"t1", true},        {"a-b_C9", true}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
      {"../x", false},     {"a/b", false},   {"..", false},
      {"a b", false},      {"x\n", false},   {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", false},
      {"\xc3\xa4", false},
  };
  std::vector<std::string> seen = {shared};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("ZQ5_LOCK_NAMESPACE", c.value, 1);
    const std::string path = lock_file_path(name);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir_));
    if (c.taken) {
      EXPECT_EQ(std::find(seen.begin(), seen.end(), path), seen.end()) << path;
      seen.push_back(path);
    } else {
      EXPECT_EQ(path, shared);
    }
  }
}

// Holders in one namespace keep out only takers in the same one; a process that changes its
// namespace between holds follows it.
TEST_F(platform_named_mutex, namespaces_keep_their_holders_apart) {
  const std::string name = fresh_name("spaces");
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = spawn([&] {
    ::setenv("ZQ5_LOCK_NAMESPACE", "one", 1);
    auto own = open_named_mutex(name);
    if (own->lock(0) != lock_outcome::acquired) return 1;
    put(held[1], 'h');
    get(release[0]);  // held until the parent says so, or goes
    return own->unlock() ? 0 : 2;
  });
  // Only the child writes to held and reads release: a child that ends early is an end of file.
  ::close(held[1]);
  ::close(release[0]);
  ASSERT_EQ(get(held[0]), 'h');
  auto mutex = open_named_mutex(name);
  const struct {
    const char* space;  // nullptr: none
    lock_outcome outcome;
  } takers[] = {
      {"two", lock_outcome::acquired},
      {nullptr, lock_outcome::acquired},
      {"one", lock_outcome::timed_out},
      {"two", lock_outcome::acquired},
  };
  for (const auto& t : takers) {
    SCOPED_TRACE(t.space != nullptr ? t.space : "(none)");
    if (t.space != nullptr) {
      ::setenv("ZQ5_LOCK_NAMESPACE", t.space, 1);
    } else {
      ::unsetenv("ZQ5_LOCK_NAMESPACE");
    }
    const lock_outcome outcome = mutex->lock(0);
    EXPECT_EQ(outcome, t.outcome);
    if (outcome == lock_outcome::acquired) {
      EXPECT_TRUE(mutex->unlock());
    }
  }
  put(release[1], 'r');
  EXPECT_EQ(exit_code(holder), 0);
  ::close(held[0]);
  ::close(release[1]);
}

}  // namespace
}  // namespace zq5::platform

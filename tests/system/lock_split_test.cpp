// SPDX-License-Identifier: Apache-2.0
// Attempts to make two processes talk to one token at once. The token runs one framed command
// at a time and keeps only the last answer, so two processes let in together read each other's
// answers: a call then fails, or worse returns SAR_OK with the other call's data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "forked_child.h"
#include "platform/named_mutex.h"
#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

constexpr const char* k_call_mutex = "Global\\q5,vid_5a51&,";
constexpr uid_t k_other_user = 65534;  // nobody

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Another user who made the lock file first: renames a fresh file of theirs over it every
// millisecond, for ever. Says on fd when the first one is in place.
[[noreturn]] void swap_lock_file(const std::string& lock_dir, const std::string& space, int fd) {
  setenv("ZQ5_LOCK_DIR", lock_dir.c_str(), 1);
  setenv("ZQ5_LOCK_NAMESPACE", space.c_str(), 1);
  const std::string target = platform::lock_file_path(k_call_mutex);
  const pid_t parent = getppid();
  if (setgid(k_other_user) != 0 || setuid(k_other_user) != 0) _exit(2);
  // A change of user clears the signal that ends the child with the test.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(5);
  const int first = open(target.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0444);
  if (first < 0) _exit(3);
  close(first);
  if (write(fd, "s", 1) != 1) _exit(4);
  for (unsigned n = 0;; ++n) {
    const std::string fresh = lock_dir + "/swap-" + std::to_string(n);
    const int made = open(fresh.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0444);
    if (made >= 0) close(made);
    if (rename(fresh.c_str(), target.c_str()) != 0) unlink(fresh.c_str());
    usleep(1000);
  }
}

// A victim: `rounds` calls whose answers are known; exits with the number of wrong ones (at
// most 100). One asks for the device record, the other for challenges, so that an answer read
// by the wrong process is never right for it.
[[noreturn]] void victim(const std::string& serial, bool records, const char* suffix, int rounds) {
  // A namespace of the test's own, apart from the other test runs on the machine.
  const std::string space = (std::string(std::getenv("ZQ5_LOCK_NAMESPACE")) + suffix).substr(0, 32);
  setenv("ZQ5_LOCK_NAMESPACE", space.c_str(), 1);
  DEVHANDLE handle = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(serial.c_str()), &handle) != SAR_OK) _exit(200);
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    if (records) {
      DEVINFO info{};
      if (SKF_GetDevInfo(handle, &info) != SAR_OK || serial != info.SerialNumber) ++wrong;
    } else {
      BYTE challenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
      BYTE answer[300] = {};
      ULONG length = sizeof answer;
      if (SKF_Transmit(handle, challenge, sizeof challenge, answer, &length) != SAR_OK ||
          length != 10 || answer[8] != 0x90 || answer[9] != 0x00) {
        ++wrong;
      }
    }
  }
  _exit(std::min(wrong, 100));
}

struct split_case {
  const char* what;
  bool swapper;               // another user swaps the call lock's file (needs root)
  const char* namespaces[2];  // suffixes of each victim's ZQ5_LOCK_NAMESPACE to the test's own
  const char* delay_ms;       // of every answer of the token: calls that span several swaps
  int rounds;                 // calls of each victim
};

class lock_split : public ::testing::TestWithParam<split_case> {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    if (!lock_dir.empty()) {
      unsetenv("ZQ5_LOCK_DIR");
      std::filesystem::remove_all(lock_dir);
    }
  }
  std::string dir;
  std::string lock_dir;
};

TEST_P(lock_split, two_victims_never_run_at_once) {
  const split_case& c = GetParam();
  if (c.swapper && geteuid() != 0) GTEST_SKIP() << "another user's lock file needs root to make";
  static int tests_run = 0;
  const std::string serial = "Q5SPLIT" + std::to_string(++tests_run);
  vtoken_process token(dir, serial, {"--delay-ms", c.delay_ms});
  ASSERT_TRUE(token.ready());
  std::unique_ptr<forked_child> swapper;
  if (c.swapper) {
    // A lock directory as /run/lock is: root's, sticky, writable by everybody.
    char pattern[] = "/tmp/zq5-lockswap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    lock_dir = pattern;
    ASSERT_EQ(chmod(pattern, 01777), 0);
    setenv("ZQ5_LOCK_DIR", pattern, 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string space = std::getenv("ZQ5_LOCK_NAMESPACE");
    swapper = std::make_unique<forked_child>([&] { swap_lock_file(lock_dir, space, ready[1]); });
    ASSERT_TRUE(swapper->started());
    ASSERT_TRUE(readable(ready[0], 10000));
  }
  forked_child records([&] { victim(serial, true, c.namespaces[0], c.rounds); });
  forked_child challenges([&] { victim(serial, false, c.namespaces[1], c.rounds); });
  ASSERT_TRUE(records.started());
  ASSERT_TRUE(challenges.started());
  const int first = records.wait();
  const int second = challenges.wait();
  EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0) << "wrong: " << WEXITSTATUS(first);
  EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << "wrong: " << WEXITSTATUS(second);
}

// The call lock by itself, apart from the token's own lock: under the swapper, two processes that
// take it are never inside together (a flag in memory they share says so).
TEST(lock_split_call_lock, holders_never_overlap_while_another_user_swaps_its_file) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's lock file needs root to make";
  char pattern[] = "/tmp/zq5-lockswap-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string lock_dir = pattern;
  ASSERT_EQ(chmod(pattern, 01777), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string space = std::getenv("ZQ5_LOCK_NAMESPACE");
  forked_child swapper([&] { swap_lock_file(lock_dir, space, ready[1]); });
  ASSERT_TRUE(swapper.started());
  ASSERT_TRUE(readable(ready[0], 10000));
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* inside = new (shared) std::atomic<int>(0);
  const auto holder = [&] {
    setenv("ZQ5_LOCK_DIR", lock_dir.c_str(), 1);
    auto mutex = platform::open_named_mutex(k_call_mutex);
    int overlaps = 0;
    for (int i = 0; i < 2000; ++i) {
      if (mutex->lock(60000) != platform::lock_outcome::acquired) _exit(200);
      if (inside->fetch_add(1) != 0) ++overlaps;
      usleep(300);
      inside->fetch_sub(1);
      mutex->unlock();
    }
    _exit(std::min(overlaps, 100));
  };
  forked_child first(holder);
  forked_child second(holder);
  const int one = first.wait();
  const int two = second.wait();
  swapper.kill_now();
  std::filesystem::remove_all(lock_dir);
  munmap(shared, sizeof(std::atomic<int>));
  EXPECT_TRUE(WIFEXITED(one) && WEXITSTATUS(one) == 0) << "overlaps: " << WEXITSTATUS(one);
  EXPECT_TRUE(WIFEXITED(two) && WEXITSTATUS(two) == 0) << "overlaps: " << WEXITSTATUS(two);
}

INSTANTIATE_TEST_SUITE_P(
    attacks, lock_split,
    ::testing::Values(split_case{"owner_of_the_lock_file_swaps_it", true, {"", ""}, "1", 400},
                      split_case{"two_namespaces_share_one_token", false, {"A", "B"}, "0", 1500}),
    [](const ::testing::TestParamInfo<split_case>& param) {
      return std::string(param.param.what);
    });

}  // namespace
}  // namespace zq5::test

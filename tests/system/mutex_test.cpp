// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "platform/named_mutex.h"
#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

// The name every process with the initial device filter shares.
constexpr const char* k_call_mutex = "Global\\q5,vid_5a51&,";

// How long a process may have to wait for its turn at the call mutex. Any process on the machine
// may be inside an export meanwhile: a test against a slow token running alongside keeps the
// mutex for seconds per call, and so may another checkout's test run.
constexpr int k_turn_ms = 60000;

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// The body of a child that takes the call mutex, says so on fd and waits to be killed inside.
void hold_call_mutex(int fd) {
  auto mutex = platform::open_named_mutex(k_call_mutex);
  if (mutex->lock(60000) != platform::lock_outcome::acquired) _exit(2);
  if (write(fd, "h", 1) != 1) _exit(3);
  pause();
  _exit(0);
}

// False once the process has ended (gone, or a zombie nobody reaped yet).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
         text[paren + 2] != 'X';
}

class system_mutex : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// The token runs one framed command at a time and keeps only the last answer: a second
// process's command arriving between another's command and its answer read would replace that
// answer. The other process is inside SKF_GetDevInfo from the moment the token has run its
// command (the token's trace says so) until it has read the answer, which every reply's delay
// holds off; this process's calls in that time must wait for it.
TEST_F(system_mutex, a_call_waits_while_another_process_is_inside_an_export) {
  vtoken_process token(dir, "Q5MTX-SLOW", {"--delay-ms", "200"}, true);
  ASSERT_TRUE(token.ready());
  // Forked before this process opens any device: the child shares no channel with it.
  forked_child child([&] {
    DEVHANDLE handle = nullptr;
    if (SKF_ConnectDev(const_cast<char*>("Q5MTX-SLOW"), &handle) != SAR_OK) _exit(2);
    DEVINFO info{};
    const ULONG status = SKF_GetDevInfo(handle, &info);
    if (status != SAR_OK) static_cast<void>(fprintf(stderr, "child: %08x\n", status));
    _exit(status == SAR_OK && std::string(info.SerialNumber) == "Q5MTX-SLOW" ? 0 : 1);
  });
  ASSERT_TRUE(child.started());
  // The child's commands: OEM label and device record (enumeration), device record
  // (connection), then the device record of its SKF_GetDevInfo.
  ASSERT_TRUE(token.wait_for_commands(4, k_turn_ms));
  DEVHANDLE handles[1] = {};
  ASSERT_EQ(EXF_GetDeviceCount(handles), 1U);
  BYTE challenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  BYTE answer[16] = {};
  ULONG length = sizeof answer;
  EXPECT_EQ(SKF_Transmit(handles[0], challenge, sizeof challenge, answer, &length),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, 10U);
  // Had this process's challenge run inside the child's call, the child would have read its
  // answer in place of the device record.
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(system_mutex, a_holder_killed_inside_does_not_block_the_next_caller) {
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  forked_child holder([&] { hold_call_mutex(held[1]); });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(readable(held[0], k_turn_ms));
  holder.kill_now();
  // A mutex left locked by its dead owner would block for ever; only other processes' exports
  // may delay this call.
  const auto start = std::chrono::steady_clock::now();
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_OK));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(k_turn_ms));
  // And it is an ordinary mutex again afterwards.
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_OK));
}

// Another caller holding the lock for longer than the time-out makes a call fail with a clear
// status instead of hanging, and the library says who held it.
TEST_F(system_mutex, a_call_gives_up_after_the_time_out_and_names_the_holder) {
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  forked_child holder([&] { hold_call_mutex(held[1]); });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(readable(held[0], k_turn_ms));
  forked_child caller([&] {
    setenv("ZQ5_LOCK_TIMEOUT_MS", "200", 1);
    ULONG size = 0;
    if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_TIMEOUTERR) _exit(2);
    ULONG pid = 0;
    if (EXF_GetLockHolder(&pid) != SAR_OK) _exit(3);
    _exit(pid == static_cast<ULONG>(holder.pid()) ? 0 : 4);
  });
  ASSERT_TRUE(caller.started());
  const int status = caller.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Whatever someone plants under the lock's name, no call runs unserialised: each one fails with
// a clear status, from any number of threads, and none reaches a token.
TEST_F(system_mutex, an_unusable_machine_wide_lock_stops_calls_instead_of_dropping_the_lock) {
  vtoken_process token(dir, "Q5MTX-PLANT");
  ASSERT_TRUE(token.ready());
  forked_child caller([&] {
    char pattern[] = "/tmp/zq5-planted-XXXXXX";
    if (mkdtemp(pattern) == nullptr) _exit(2);
    setenv("ZQ5_LOCK_DIR", pattern, 1);
    if (mkfifo(platform::lock_file_path(k_call_mutex).c_str(), 0666) != 0) _exit(3);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          DEVHANDLE handle = nullptr;
          if (SKF_ConnectDev(const_cast<char*>("Q5MTX-PLANT"), &handle) != SAR_NOTINITIALIZEERR) {
            ++wrong;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    unlink(platform::lock_file_path(k_call_mutex).c_str());
    rmdir(pattern);
    _exit(wrong.load() == 0 ? 0 : 4);
  });
  ASSERT_TRUE(caller.started());
  const int status = caller.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A child left inside the mutex by a test that stops early (a failed assertion) would hold it for
// ever and with it every library call on the machine: it is killed when the test leaves.
TEST_F(system_mutex, a_child_left_inside_goes_with_the_test_that_returns) {
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  pid_t pid = -1;
  {
    forked_child holder([&] { hold_call_mutex(held[1]); });
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(readable(held[0], k_turn_ms));
    pid = holder.pid();
  }
  EXPECT_FALSE(running(pid));
  if (running(pid)) kill(pid, SIGKILL);
}

// Nor does it outlive a test process that is killed (the test runner's time-out), which unwinds
// nothing.
TEST_F(system_mutex, a_child_left_inside_dies_with_its_killed_test_process) {
  int held[2];
  int told[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(told), 0);
  forked_child test_process([&] {
    forked_child holder([&] { hold_call_mutex(held[1]); });
    const pid_t pid = holder.pid();
    if (write(told[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) _exit(3);
    pause();
  });
  ASSERT_TRUE(test_process.started());
  pid_t pid = -1;
  ASSERT_TRUE(readable(told[0], 10000));
  ASSERT_EQ(read(told[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ASSERT_TRUE(readable(held[0], k_turn_ms));
  test_process.kill_now();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(pid));
  if (running(pid)) kill(pid, SIGKILL);
  // Its owner died holding it: the next caller recovers it.
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_OK));
}

}  // namespace
}  // namespace zq5::test

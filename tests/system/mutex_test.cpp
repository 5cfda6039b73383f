// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "platform/named_mutex.h"
#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

// The name every process with the initial device filter shares.
constexpr const char* k_call_mutex = "Global\\q5,vid_5a51&,";

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

class system_mutex : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(system_mutex, a_call_waits_while_another_process_is_inside_an_export) {
  // Every reply takes 0.6 s, so the other process stays inside SKF_GetDevInfo over a second.
  vtoken_process token(dir, "Q5MTX-SLOW", {"--delay-ms", "600"});
  ASSERT_TRUE(token.ready());
  int started[2];
  int finished[2];
  ASSERT_EQ(pipe(started), 0);
  ASSERT_EQ(pipe(finished), 0);
  const pid_t child = fork();
  if (child == 0) {
    DEVHANDLE handle = nullptr;
    if (SKF_ConnectDev(const_cast<char*>("Q5MTX-SLOW"), &handle) != SAR_OK) _exit(2);
    if (write(started[1], "s", 1) != 1) _exit(3);
    DEVINFO info{};
    const ULONG status = SKF_GetDevInfo(handle, &info);
    if (status != SAR_OK) fprintf(stderr, "child: %08x\n", status);
    if (write(finished[1], "f", 1) != 1) _exit(3);
    _exit(status == SAR_OK ? 0 : 1);
  }
  ASSERT_TRUE(readable(started[0], 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // This call needs the same machine-wide mutex: it can only run once the child's call, which
  // takes at least two delayed replies (1.2 s), is over. Without the mutex it takes a few ms.
  const auto start = std::chrono::steady_clock::now();
  const ULONG count = EXF_GetDeviceCount(nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600))
      << "the export ran while the other process held the mutex";
  EXPECT_EQ(count, 1U);
  EXPECT_TRUE(readable(finished[0], 10000));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(system_mutex, a_holder_killed_inside_does_not_block_the_next_caller) {
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  const pid_t child = fork();
  if (child == 0) {
    auto mutex = platform::open_named_mutex(k_call_mutex);
    if (!mutex || mutex->lock(std::nullopt) == platform::lock_outcome::failed) _exit(2);
    if (write(held[1], "h", 1) != 1) _exit(3);
    pause();  // killed while holding it
    _exit(0);
  }
  ASSERT_TRUE(readable(held[0], 10000));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const auto start = std::chrono::steady_clock::now();
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_OK));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // And it is an ordinary mutex again afterwards.
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_OK));
}

}  // namespace
}  // namespace zq5::test

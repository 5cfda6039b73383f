// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sm4.h"
#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

// The two calls every SKF consumer makes: the length, then the list into exactly that room.
std::string enum_names() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK || size == 0) return {};
  std::vector<char> list(size);
  if (SKF_EnumDev(TRUE, list.data(), &size) != SAR_OK) return "(failed)";
  return std::string(list.data(), size);
}

class system_library : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_token_dir();
    DEVHANDLE scratch[32];
    EXF_GetDeviceCount(scratch);  // drops every handle earlier tests left
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(system_library, enumerates_two_tokens_and_reads_each) {
  vtoken_process a(dir, "Q5SYS-A");
  vtoken_process b(dir, "Q5SYS-B");
  ASSERT_TRUE(a.ready() && b.ready());
  EXPECT_EQ(enum_names(), std::string("Q5SYS-A\0Q5SYS-B\0\0", 17));
  for (const char* serial : {"Q5SYS-A", "Q5SYS-B"}) {
    DEVHANDLE handle = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(serial), &handle), static_cast<ULONG>(SAR_OK));
    DEVINFO info{};
    ASSERT_EQ(SKF_GetDevInfo(handle, &info), static_cast<ULONG>(SAR_OK));
    EXPECT_STREQ(info.SerialNumber, serial);
    EXPECT_EQ(SKF_DisConnectDev(handle), static_cast<ULONG>(SAR_OK));
  }
}

TEST_F(system_library, connects_by_serial_without_enumerating_first) {
  vtoken_process token(dir, "Q5SYS-FIRST");
  ASSERT_TRUE(token.ready());
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Q5SYS-FIRST"), &handle), static_cast<ULONG>(SAR_OK));
  char label[] = "system label";
  EXPECT_EQ(SKF_SetLabel(handle, label), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(handle, &info), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.Label, "system label");
  SKF_DisConnectDev(handle);
}

// Threads of one process share handles; the process-local lock keeps them from using one
// channel at the same time (one closing it under another, answers crossing).
TEST_F(system_library, threads_on_one_handle_are_serialised) {
  vtoken_process token(dir, "Q5THREADS");
  ASSERT_TRUE(token.ready());
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Q5THREADS"), &handle), static_cast<ULONG>(SAR_OK));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        DEVINFO info{};
        ULONG size = 0;
        if (SKF_GetDevInfo(handle, &info) != SAR_OK ||
            std::string(info.SerialNumber) != "Q5THREADS" ||
            SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(SKF_DisConnectDev(handle), static_cast<ULONG>(SAR_OK));
}

// A token whose process is stopped still accepts connections (the kernel queues them) but never
// answers. Enumeration passes it over after one short presence check instead of waiting out
// every command's time-out while every other caller on the machine waits for the lock.
TEST_F(system_library, a_stopped_token_does_not_hold_up_enumeration) {
  vtoken_process live(dir, "Q5LIVE");
  vtoken_process stopped(dir, "Q5STOPPED");
  ASSERT_TRUE(live.ready());
  ASSERT_TRUE(stopped.ready());
  ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> names(1024);
  ULONG size = static_cast<ULONG>(names.size());
  EXPECT_EQ(SKF_EnumDev(TRUE, names.data(), &size), static_cast<ULONG>(SAR_OK));
  const auto took = std::chrono::steady_clock::now() - start;
  kill(stopped.pid(), SIGCONT);
  EXPECT_EQ(std::string(names.data()), "Q5LIVE");
  // One presence check of about a second, where waiting out the commands took many.
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(system_library, unplugged_token_leaves_the_count) {
  vtoken_process a(dir, "Q5SYS-C");
  auto b = std::make_unique<vtoken_process>(dir, "Q5SYS-D");
  ASSERT_TRUE(a.ready() && b->ready());
  EXPECT_EQ(EXF_GetDeviceCount(nullptr), 2U);
  b.reset();  // unplug
  EXPECT_EQ(EXF_GetDeviceCount(nullptr), 1U);
  DEVHANDLE handle = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("Q5SYS-D"), &handle),
            static_cast<ULONG>(SAR_DEVICE_REMOVED));
}

TEST_F(system_library, token_vanishing_mid_command_fails_in_bounded_time_and_comes_back) {
  // Connecting costs three commands (OEM label, device record, device record again); the
  // token disappears on the second GetDevInfo after that.
  auto token = std::make_unique<vtoken_process>(dir, "Q5SYS-GONE",
                                                std::vector<std::string>{"--vanish-after", "5"});
  ASSERT_TRUE(token->ready());
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Q5SYS-GONE"), &handle), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ULONG status = SAR_OK;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5 && status == SAR_OK; ++i) status = SKF_GetDevInfo(handle, &info);
  EXPECT_EQ(status, static_cast<ULONG>(SAR_FAIL));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  token->wait_exit();
  EXPECT_EQ(EXF_GetDeviceCount(nullptr), 0U);
  EXPECT_EQ(SKF_GetDevInfo(handle, &info), static_cast<ULONG>(SAR_FAIL));

  vtoken_process back(dir, "Q5SYS-GONE");
  ASSERT_TRUE(back.ready());
  DEVHANDLE again = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Q5SYS-GONE"), &again), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(SKF_GetDevInfo(again, &info), static_cast<ULONG>(SAR_OK));
}

TEST_F(system_library, dropped_and_corrupted_answers_are_retried) {
  setenv("ZQ5_SCSI_TIMEOUT_MS", "300", 1);
  vtoken_process token(
      dir, "Q5SYS-FLAKY",
      {"--drop-answer", "4", "--corrupt-answer", "6", "--trace", dir + "/trace.txt"});
  ASSERT_TRUE(token.ready());
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Q5SYS-FLAKY"), &handle), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(SKF_GetDevInfo(handle, &info), static_cast<ULONG>(SAR_OK)) << i;
  }
  EXPECT_STREQ(info.SerialNumber, "Q5SYS-FLAKY");
  unsetenv("ZQ5_SCSI_TIMEOUT_MS");
  SKF_DisConnectDev(handle);
}

// The token ran "DevAuth" and spent its challenge, but the reply to the answer read was lost on
// the socket: the library reads the answer again rather than send the command a second time,
// which the spent challenge would refuse.
TEST_F(system_library, a_lost_answer_to_device_authentication_is_read_again) {
  // How long the lost answer is waited for; every other answer comes at once.
  setenv("ZQ5_SCSI_TIMEOUT_MS", "2000", 1);
  const std::string trace = dir + "/trace.txt";
  // Commands: OEM label and device record (enumeration), device record (connection), device
  // record, challenge, authentication.
  vtoken_process token(dir, "Q5SYS-AUTH", {"--drop-answer", "6", "--trace", trace});
  ASSERT_TRUE(token.ready());
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Q5SYS-AUTH"), &handle), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(handle, &info), static_cast<ULONG>(SAR_OK));
  BYTE challenge_command[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  BYTE answer[16] = {};
  ULONG length = sizeof answer;
  ASSERT_EQ(SKF_Transmit(handle, challenge_command, sizeof challenge_command, answer, &length),
            static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(length, 10U);
  std::array<std::uint8_t, 16> cryptogram{};
  std::memcpy(cryptogram.data(), answer, 8);
  const std::array<std::uint8_t, 16> key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                            '1', '2', '3', '4', '5', '6', '7', '8'};
  crypto::sm4_encrypt_ecb(key, cryptogram, cryptogram.size());
  EXPECT_EQ(SKF_DevAuth(handle, cryptogram.data(), 16), static_cast<ULONG>(SAR_OK));
  unsetenv("ZQ5_SCSI_TIMEOUT_MS");
  EXPECT_EQ(SKF_DisConnectDev(handle), static_cast<ULONG>(SAR_OK));

  // The token's trace: every command that reached its card OS, "> " and the bytes in hex.
  std::ifstream lines(trace);
  std::vector<std::string> commands;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("> ", 0) == 0) commands.push_back(line.substr(2));
  }
  ASSERT_GE(commands.size(), 6U);
  EXPECT_EQ(commands[5].substr(0, 4), "8010") << "the lost answer was not the authentication's";
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("8010", 0) == 0; }),
            1);
}

TEST_F(system_library, state_survives_a_restart) {
  const std::string state = dir + "/state";
  {
    vtoken_process token(dir, "Q5SYS-KEEP", {"--state", state});
    ASSERT_TRUE(token.ready());
    DEVHANDLE handle = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Q5SYS-KEEP"), &handle), static_cast<ULONG>(SAR_OK));
    char label[] = "kept";
    ASSERT_EQ(SKF_SetLabel(handle, label), static_cast<ULONG>(SAR_OK));
  }
  vtoken_process token(dir, "Q5SYS-KEEP", {"--state", state});
  ASSERT_TRUE(token.ready());
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("Q5SYS-KEEP"), &handle), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(handle, &info), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.Label, "kept");
}

}  // namespace
}  // namespace zq5::test

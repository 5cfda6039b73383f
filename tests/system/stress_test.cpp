// SPDX-License-Identifier: Apache-2.0
// The exports from eight threads at once against two virtual tokens: every call's status holds.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

constexpr int k_threads = 8;
constexpr int k_rounds = 1500;
const std::array<std::string, 2> k_serials = {"Q5STRESS-A", "Q5STRESS-B"};

// One thread's rounds: connect, device information, a raw challenge, disconnect, close the
// handle, use it once more. Returns a line per call whose status was not the one expected.
std::vector<std::string> run_rounds(int thread) {
  std::vector<std::string> wrong;
  const auto expect = [&](const char* call, int round, ULONG got, ULONG want) {
    if (got == want) return true;
    char line[128];
    static_cast<void>(std::snprintf(
        line, sizeof line, "thread %d round %d: %s gave %08lx, not %08lx", thread, round, call,
        static_cast<unsigned long>(got), static_cast<unsigned long>(want)));
    wrong.emplace_back(line);
    return false;
  };
  for (int round = 0; round < k_rounds; ++round) {
    const std::string& serial = k_serials[static_cast<std::size_t>((thread + round) % 2)];
    DEVHANDLE handle = nullptr;
    if (!expect("SKF_ConnectDev", round, SKF_ConnectDev(const_cast<char*>(serial.c_str()), &handle),
                SAR_OK)) {
      continue;
    }
    DEVINFO info{};
    if (expect("SKF_GetDevInfo", round, SKF_GetDevInfo(handle, &info), SAR_OK) &&
        serial != info.SerialNumber) {
      wrong.push_back("thread " + std::to_string(thread) + ": device information of " +
                      info.SerialNumber + " on a handle of " + serial);
    }
    BYTE challenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    BYTE answer[16] = {};
    ULONG length = sizeof answer;
    if (expect("SKF_Transmit", round,
               SKF_Transmit(handle, challenge, sizeof challenge, answer, &length), SAR_OK) &&
        (length != 10 || answer[8] != 0x90 || answer[9] != 0x00)) {
      wrong.push_back("thread " + std::to_string(thread) + ": a challenge of " +
                      std::to_string(length) + " bytes");
    }
    expect("SKF_DisConnectDev", round, SKF_DisConnectDev(handle), SAR_OK);
    // A device handle is no handle of SKF_CloseHandle's, and once disconnected no device's.
    expect("SKF_CloseHandle", round, SKF_CloseHandle(handle), SAR_INVALIDHANDLEERR);
    expect("SKF_GetDevInfo after disconnecting", round, SKF_GetDevInfo(handle, &info),
           SAR_INVALIDPARAMERR);
  }
  return wrong;
}

class system_stress : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(system_stress, eight_threads_connect_read_transmit_and_disconnect) {
  vtoken_process first(dir, k_serials[0]);
  vtoken_process second(dir, k_serials[1]);
  ASSERT_TRUE(first.ready() && second.ready());
  std::array<std::vector<std::string>, k_threads> wrong;
  std::vector<std::thread> threads;
  threads.reserve(k_threads);
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&wrong, t] { wrong[static_cast<std::size_t>(t)] = run_rounds(t); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& lines : wrong) {
    EXPECT_TRUE(lines.empty()) << lines.size() << " wrong, the first: " << lines.front();
  }
  // Both tokens are still there and named after their serial numbers.
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_OK));
  std::vector<char> names(size);
  ASSERT_EQ(SKF_EnumDev(TRUE, names.data(), &size), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(std::string(names.data(), size), k_serials[0] + '\0' + k_serials[1] + '\0' + '\0');
}

}  // namespace
}  // namespace zq5::test

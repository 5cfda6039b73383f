// SPDX-License-Identifier: Apache-2.0
// SKF_LockDev between processes, through the exported functions and a zq5-vtoken process.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "crypto/sm4.h"
#include "forked_child.h"
#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

constexpr int k_turn_ms = 60000;
constexpr ULONG ok = SAR_OK;

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// A child that connects, takes the token's lock twice and says so on fd, then waits for a byte
// on go before it releases once per byte it reads, telling each release, and ends.
void hold_twice(const char* serial, int fd, int go) {
  DEVHANDLE handle = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(serial), &handle) != SAR_OK) _exit(2);
  if (SKF_LockDev(handle, k_turn_ms) != SAR_OK || SKF_LockDev(handle, 0) != SAR_OK) _exit(3);
  if (write(fd, "h", 1) != 1) _exit(4);
  for (int i = 0; i < 2; ++i) {
    char c = 0;
    if (read(go, &c, 1) != 1) _exit(5);
    if (SKF_UnlockDev(handle) != SAR_OK) _exit(6);
    if (write(fd, "u", 1) != 1) _exit(7);
  }
  pause();
  _exit(0);
}

// Device authentication as a client program does it, `rounds` times: a challenge from the
// token, a pause (a slower client, or one descheduled), the answer; with `hold`, the token held
// from challenge to answer. Exits with the number of answers the token refused (at most 100).
// Without the hold, two such processes collide at once: each gets 100 and more refusals.
void authenticate_in_pairs(const char* serial, int rounds, bool hold) {
  DEVHANDLE handle = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(serial), &handle) != SAR_OK) _exit(200);
  const std::array<std::uint8_t, 16> key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                            '1', '2', '3', '4', '5', '6', '7', '8'};
  int refused = 0;
  for (int i = 0; i < rounds; ++i) {
    if (hold && SKF_LockDev(handle, k_turn_ms) != SAR_OK) _exit(201);
    BYTE challenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    BYTE answer[16] = {};
    ULONG length = sizeof answer;
    if (SKF_Transmit(handle, challenge, sizeof challenge, answer, &length) != SAR_OK) _exit(202);
    std::array<std::uint8_t, 16> cryptogram{};
    std::memcpy(cryptogram.data(), answer, 8);
    crypto::sm4_encrypt_ecb(key, cryptogram, cryptogram.size());
    usleep(2000);
    if (SKF_DevAuth(handle, cryptogram.data(), 16) != SAR_OK) ++refused;
    if (hold && SKF_UnlockDev(handle) != SAR_OK) _exit(203);
  }
  _exit(std::min(refused, 100));
}

class system_device_lock : public ::testing::Test {
 protected:
  // A serial number of its own per test: the device objects of an earlier test's token are
  // still listed under their names until a refresh finds them gone.
  void SetUp() override {
    dir = fresh_token_dir();
    serial = "Q5DLK" + std::to_string(++tests_run);
    token = std::make_unique<vtoken_process>(dir, serial);
    ASSERT_TRUE(token->ready());
  }
  void TearDown() override {
    token.reset();
    std::filesystem::remove_all(dir);
  }
  static inline int tests_run = 0;
  std::string dir;
  std::string serial;
  std::unique_ptr<vtoken_process> token;
};

TEST_F(system_device_lock, another_process_waits_out_both_holds_then_gets_it_at_once) {
  // Connected first: connecting talks to the token, which waits for a hold.
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(serial.data(), &handle), ok);
  int told[2];
  int go[2];
  ASSERT_EQ(pipe(told), 0);
  ASSERT_EQ(pipe(go), 0);
  forked_child holder([&] { hold_twice(serial.c_str(), told[1], go[0]); });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(readable(told[0], k_turn_ms));
  char c = 0;
  ASSERT_EQ(read(told[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SKF_LockDev(handle, 100), static_cast<ULONG>(SAR_TIMEOUTERR));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  // One of two holds released: still held.
  ASSERT_EQ(write(go[1], "1", 1), 1);
  ASSERT_TRUE(readable(told[0], k_turn_ms));
  ASSERT_EQ(read(told[0], &c, 1), 1);
  EXPECT_EQ(SKF_LockDev(handle, 100), static_cast<ULONG>(SAR_TIMEOUTERR));
  ASSERT_EQ(write(go[1], "2", 1), 1);
  ASSERT_TRUE(readable(told[0], k_turn_ms));
  ASSERT_EQ(read(told[0], &c, 1), 1);
  EXPECT_EQ(SKF_LockDev(handle, 0), ok);
  EXPECT_EQ(SKF_UnlockDev(handle), ok);
  EXPECT_EQ(SKF_DisConnectDev(handle), ok);
}

TEST_F(system_device_lock, a_holder_killed_with_sigkill_does_not_block_the_next) {
  int told[2];
  int go[2];
  ASSERT_EQ(pipe(told), 0);
  ASSERT_EQ(pipe(go), 0);
  forked_child holder([&] { hold_twice(serial.c_str(), told[1], go[0]); });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(readable(told[0], k_turn_ms));
  holder.kill_now();
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(serial.data(), &handle), ok);
  EXPECT_EQ(SKF_LockDev(handle, 5000), ok);
  EXPECT_EQ(SKF_UnlockDev(handle), ok);
  EXPECT_EQ(SKF_DisConnectDev(handle), ok);
}

// Another process's SKF_LockDev waits for the hold without holding up this process's calls.
TEST_F(system_device_lock, a_waiting_lock_does_not_hold_up_other_calls) {
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(serial.data(), &handle), ok);
  int told[2];
  int go[2];
  ASSERT_EQ(pipe(told), 0);
  ASSERT_EQ(pipe(go), 0);
  forked_child waiter([&] {
    DEVHANDLE h = nullptr;
    if (SKF_ConnectDev(serial.data(), &h) != SAR_OK) _exit(2);
    if (write(told[1], "c", 1) != 1) _exit(4);
    char c = 0;
    if (read(go[0], &c, 1) != 1) _exit(3);
    _exit(SKF_LockDev(h, k_turn_ms) == SAR_OK ? 0 : 5);
  });
  ASSERT_TRUE(waiter.started());
  ASSERT_TRUE(readable(told[0], k_turn_ms));
  ASSERT_EQ(SKF_LockDev(handle, 0), ok);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  // The waiter is (or is about to be) inside SKF_LockDev; this process's calls go on.
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(handle, &info), ok);
  EXPECT_EQ(SKF_UnlockDev(handle), ok);
  const int status = waiter.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(SKF_DisConnectDev(handle), ok);
}

// A child that connects, says so with 'c', waits for a byte on go, then makes one SKF_GetDevInfo
// (with the lock time-out setting given, when one is) and reports its status on fd.
void get_info_when_told(const char* serial, int fd, int go, const char* timeout_ms) {
  DEVHANDLE handle = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(serial), &handle) != SAR_OK) _exit(2);
  if (timeout_ms != nullptr) setenv("ZQ5_LOCK_TIMEOUT_MS", timeout_ms, 1);
  if (write(fd, "c", 1) != 1) _exit(3);
  char c = 0;
  if (read(go, &c, 1) != 1) _exit(4);
  DEVINFO info{};
  const ULONG status = SKF_GetDevInfo(handle, &info);
  if (write(fd, &status, sizeof status) != static_cast<ssize_t>(sizeof status)) _exit(5);
  _exit(0);
}

ULONG status_from(int fd) {
  ULONG status = 0xFFFFFFFF;
  if (read(fd, &status, sizeof status) != static_cast<ssize_t>(sizeof status)) return 0xFFFFFFFF;
  return status;
}

// A held token is another process's to use: calls of this process on it wait for the hold,
// within the lock time-out, and run as soon as it ends. The holder's own calls, on any of its
// threads, go on meanwhile, although a waiter was inside a call when it began to wait.
TEST_F(system_device_lock, calls_of_other_processes_wait_for_a_held_token) {
  struct waiter_pipes {
    int told[2];
    int go[2];
  };
  waiter_pipes patient{};
  waiter_pipes hasty{};
  for (waiter_pipes* p : {&patient, &hasty}) {
    ASSERT_EQ(pipe(p->told), 0);
    ASSERT_EQ(pipe(p->go), 0);
  }
  forked_child first(
      [&] { get_info_when_told(serial.c_str(), patient.told[1], patient.go[0], nullptr); });
  forked_child second(
      [&] { get_info_when_told(serial.c_str(), hasty.told[1], hasty.go[0], "300"); });
  ASSERT_TRUE(first.started() && second.started());
  char c = 0;
  for (waiter_pipes* p : {&patient, &hasty}) {
    ASSERT_TRUE(readable(p->told[0], k_turn_ms));
    ASSERT_EQ(read(p->told[0], &c, 1), 1);
  }
  DEVHANDLE handle = nullptr;
  ASSERT_EQ(SKF_ConnectDev(serial.data(), &handle), ok);
  ASSERT_EQ(SKF_LockDev(handle, 0), ok);
  for (waiter_pipes* p : {&patient, &hasty}) ASSERT_EQ(write(p->go[1], "g", 1), 1);
  // The one with a short time-out gives up; the other is still waiting by then.
  ASSERT_TRUE(readable(hasty.told[0], k_turn_ms));
  EXPECT_EQ(status_from(hasty.told[0]), static_cast<ULONG>(SAR_TIMEOUTERR));
  EXPECT_FALSE(readable(patient.told[0], 300));
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(handle, &info), ok);
  ULONG from_thread = 0xFFFFFFFF;
  std::thread([&] {
    DEVINFO other{};
    from_thread = SKF_GetDevInfo(handle, &other);
  }).join();
  EXPECT_EQ(from_thread, ok);
  EXPECT_FALSE(readable(patient.told[0], 0));
  EXPECT_EQ(SKF_UnlockDev(handle), ok);
  ASSERT_TRUE(readable(patient.told[0], 5000));
  EXPECT_EQ(status_from(patient.told[0]), ok);
  EXPECT_EQ(SKF_DisConnectDev(handle), ok);
  const int one = first.wait();
  const int two = second.wait();
  EXPECT_TRUE(WIFEXITED(one) && WEXITSTATUS(one) == 0) << one;
  EXPECT_TRUE(WIFEXITED(two) && WEXITSTATUS(two) == 0) << two;
}

// Challenges of other processes, `rounds` of them, without a hold: each replaces the one the
// token keeps. Exits with 0 when every one was answered.
void challenge_without_hold(const char* serial, int rounds) {
  DEVHANDLE handle = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(serial), &handle) != SAR_OK) _exit(2);
  for (int i = 0; i < rounds; ++i) {
    BYTE challenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    BYTE answer[16] = {};
    ULONG length = sizeof answer;
    if (SKF_Transmit(handle, challenge, sizeof challenge, answer, &length) != SAR_OK) _exit(3);
    usleep(500);
  }
  _exit(0);
}

// A holder that lets the token go and takes it again at once, with two other processes waiting
// to use it: neither slips in between a challenge and its answer.
TEST_F(system_device_lock, no_call_of_another_process_runs_inside_a_hold) {
  forked_child holder([&] { authenticate_in_pairs(serial.c_str(), 200, true); });
  forked_child one([&] { challenge_without_hold(serial.c_str(), 100); });
  forked_child two([&] { challenge_without_hold(serial.c_str(), 100); });
  ASSERT_TRUE(holder.started() && one.started() && two.started());
  const int held = holder.wait();
  EXPECT_TRUE(WIFEXITED(held) && WEXITSTATUS(held) == 0) << held;
  for (forked_child* other : {&one, &two}) {
    const int status = other->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Each refused answer is a wrong cryptogram the token counted against its device key.
TEST_F(system_device_lock, held_from_challenge_to_answer_two_processes_never_collide) {
  forked_child first([&] { authenticate_in_pairs(serial.c_str(), 200, true); });
  forked_child second([&] { authenticate_in_pairs(serial.c_str(), 200, true); });
  ASSERT_TRUE(first.started() && second.started());
  const int one = first.wait();
  const int two = second.wait();
  EXPECT_TRUE(WIFEXITED(one) && WEXITSTATUS(one) == 0) << one;
  EXPECT_TRUE(WIFEXITED(two) && WEXITSTATUS(two) == 0) << two;
}

}  // namespace
}  // namespace zq5::test

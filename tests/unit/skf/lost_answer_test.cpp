// SPDX-License-Identifier: Apache-2.0
// A token that drops one answer: every call that sends a command of its own still succeeds, and
// no command reaches the token twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/sm4.h"
#include "frame/result.h"
#include "inproc_tokens.h"
#include "skf/connection.h"
#include "skf/device_info.h"

namespace zq5::skf {
namespace {

constexpr char k_serial[] = "Q5LOST";
constexpr std::uint8_t k_gen_random = 0x50;
constexpr std::uint8_t k_dev_auth = 0x10;

ULONG status(const frame::result& r) {
  return frame::to_status(r);
}

// Connect, read the device information, authenticate with a challenge fetched through the raw
// pass-through, disconnect. The pass-through is never retried, so its call may fail once; it is
// then made again. Returns how often it failed.
int connect_read_and_authenticate() {
  int raw_failures = 0;
  DEVHANDLE handle = nullptr;
  EXPECT_EQ(status(connect_dev(k_serial, &handle)), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  EXPECT_EQ(status(get_dev_info(handle, &info)), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.SerialNumber, k_serial);

  std::uint8_t challenge_command[] = {0x80, k_gen_random, 0x00, 0x00, 0x00, 0x00, 0x08};
  std::uint8_t answer[16] = {};
  ULONG length = sizeof answer;
  ULONG fetched =
      status(transmit(handle, challenge_command, sizeof challenge_command, answer, &length));
  if (fetched != SAR_OK) {
    ++raw_failures;
    EXPECT_EQ(fetched, static_cast<ULONG>(SAR_FAIL));
    length = sizeof answer;
    fetched =
        status(transmit(handle, challenge_command, sizeof challenge_command, answer, &length));
  }
  EXPECT_EQ(fetched, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, 10U);
  EXPECT_EQ(answer[8], 0x90);

  std::array<std::uint8_t, 16> cryptogram{};
  std::memcpy(cryptogram.data(), answer, 8);
  const std::array<std::uint8_t, 16> key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                            '1', '2', '3', '4', '5', '6', '7', '8'};
  crypto::sm4_encrypt_ecb(key, cryptogram, cryptogram.size());
  EXPECT_EQ(status(dev_auth(handle, cryptogram.data(), 16)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(status(disconnect_dev(handle)), static_cast<ULONG>(SAR_OK));
  return raw_failures;
}

// The instruction byte of every command that reached the token's card OS, in order.
std::vector<std::uint8_t> instructions(const test::inproc_token& token) {
  std::vector<std::uint8_t> out;
  for (const auto& apdu : token.apdus) out.push_back(apdu.size() > 1 ? apdu[1] : 0);
  return out;
}

TEST(skf_lost_answers, each_lost_answer_is_read_again_and_no_command_arrives_twice) {
  std::vector<std::uint8_t> commands;
  {
    test::inproc_tokens tokens;
    tokens.add(k_serial);
    EXPECT_EQ(connect_read_and_authenticate(), 0);
    EXPECT_EQ(connect_read_and_authenticate(), 0);
    commands = instructions(tokens.token(k_serial));
  }
  // Enumeration (OEM label, device record), connection, device information, challenge and
  // authentication; then the same without the enumeration.
  ASSERT_EQ(commands.size(), 10U);
  ASSERT_EQ(std::count(commands.begin(), commands.end(), k_dev_auth), 2);

  for (int lost = 1; lost <= 10; ++lost) {
    SCOPED_TRACE("the answer to command " + std::to_string(lost) + " is lost once");
    test::inproc_tokens tokens;
    test::inproc_token& token = tokens.add(k_serial);
    token.faults.drop_answer = lost;
    const int raw_failures = connect_read_and_authenticate() + connect_read_and_authenticate();
    EXPECT_EQ(token.dropped_answers, 1);
    std::vector<std::uint8_t> expected = commands;
    if (raw_failures != 0) {
      // Only the pass-through's own challenge may be lost to its caller, who asks again.
      EXPECT_EQ(raw_failures, 1);
      EXPECT_EQ(commands[static_cast<std::size_t>(lost - 1)], k_gen_random);
      expected.insert(expected.begin() + lost, k_gen_random);
    }
    EXPECT_EQ(instructions(token), expected);
  }
}

}  // namespace
}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

// Compares the card's digest commands with OpenSSL, which serves as an independent reference
// through hash_of. Command 0xB4 selects the algorithm in P2 and opens a state, 0xB8 adds data to
// it, and 0xBA returns the hash. 0xB6 takes data and answers the hash in one step, but needs the
// same init first. Either way of finishing uses up the state.
bytes hash_of(const char* name, const bytes& data) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(
      EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr), 1);
  out.resize(n);
  return out;
}

using card_os_digest = card_os_apps;

TEST_F(card_os_digest, each_code_hashes_incrementally_and_the_state_ends_with_the_hash) {
  const struct {
    std::uint8_t code;
    const char* name;
  } codes[] = {{0x01, "SM3"}, {0x02, "SHA1"},   {0x03, "SHA256"}, {0x80, "SHA512"},
               {0x81, "MD5"}, {0x82, "SHA384"}, {0x83, "SHA224"}};
  const bytes message = pattern(3000, 1);
  for (const auto& c : codes) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sw(case1(0x80, 0xB4, 0, c.code)), 0x9000);
    // 1000 bytes is no multiple of a 64- or 128-byte hash block, so the card must carry a partial
    // block into the next command.
    ASSERT_EQ(sw(case3e(0x80, 0xB8, 0, 0, bytes(message.begin(), message.begin() + 1000))), 0x9000);
    ASSERT_EQ(sw(case3e(0x80, 0xB8, 0, 0, bytes(message.begin() + 1000, message.end()))), 0x9000);
    const bytes answer = run(case2e(0x80, 0xBA, 0, 0, 0));
    EXPECT_EQ(sw_of(answer), 0x9000);
    EXPECT_EQ(data_of(answer), hash_of(c.name, message));
    // Ended: nothing more until the next init.
    EXPECT_EQ(sw(case2e(0x80, 0xBA, 0, 0, 0)), 0x6985);
    EXPECT_EQ(sw(case3e(0x80, 0xB8, 0, 0, bytes{1})), 0x6985);
    ASSERT_EQ(sw(case1(0x80, 0xB4, 0, c.code)), 0x9000);
    const bytes part(message.begin(), message.begin() + 1500);
    const bytes one = run(case4e(0x80, 0xB6, 0, 0, part, 0));
    EXPECT_EQ(data_of(one), hash_of(c.name, part));
    EXPECT_EQ(sw(case4e(0x80, 0xB6, 0, 0, part, 0)), 0x6985);
  }
  // 0x04 and 0x84 lie just past the two groups of known codes.
  EXPECT_EQ(sw(case1(0x80, 0xB4, 0, 0x04)), 0x6A86);
  EXPECT_EQ(sw(case1(0x80, 0xB4, 0, 0x84)), 0x6A86);
  // Other commands leave the state alone.
  ASSERT_EQ(sw(case1(0x80, 0xB4, 0, 0x01)), 0x9000);
  ASSERT_EQ(sw(case3e(0x80, 0xB8, 0, 0, text("ab"))), 0x9000);
  make_app();
  ASSERT_EQ(sw(case3e(0x80, 0xB8, 0, 0, text("c"))), 0x9000);
  EXPECT_EQ(data_of(run(case2e(0x80, 0xBA, 0, 0, 0))), hash_of("SM3", text("abc")));
}

// "DigestFinal" in case 4 carries the message's last part and answers the hash of the whole.
TEST_F(card_os_digest, a_final_with_data_hashes_it_last) {
  ASSERT_EQ(sw(case1(0x80, 0xB4, 0, 0x01)), 0x9000);
  ASSERT_EQ(sw(case3e(0x80, 0xB8, 0, 0, text("ab"))), 0x9000);
  const bytes answer = run(case4e(0x80, 0xBA, 0, 0, text("c"), 0));
  EXPECT_EQ(sw_of(answer), 0x9000);
  EXPECT_EQ(data_of(answer), hash_of("SM3", text("abc")));
  EXPECT_EQ(sw(case4e(0x80, 0xBA, 0, 0, text("c"), 0)), 0x6985);
}

TEST_F(card_os_digest, a_signer_key_is_taken_from_firmware_1_82_on) {
  // The init data is 256 in four big-endian bytes, 64 key bytes, a four-byte ID length and the ID.
  bytes key = {0, 0, 1, 0};
  key = cat(key, pattern(64, 5));
  bytes init_data = cat(key, {0, 0, 0, 3});
  init_data = cat(init_data, text("ABC"));
  // The minor number is compared as 0x52, which is 82. The 2.0 row shows that a higher major
  // number wins although its minor is lower.
  for (const auto& [major, minor, takes] :
       {std::tuple{1, 0x51, false}, std::tuple{1, 0x52, true}, std::tuple{2, 0, true}}) {
    SCOPED_TRACE(minor);
    hardware_config hw;
    hw.fw_major = static_cast<std::uint8_t>(major);
    hw.fw_minor = static_cast<std::uint8_t>(minor);
    restart(hw);
    EXPECT_EQ(sw(case3e(0x80, 0xB4, 0, 0x01, init_data)), takes ? 0x9000 : 0x6700);
  }
  // The ID length must match the data, and only SM3 takes a key.
  bytes wrong = cat(key, {0, 0, 0, 4});
  // The loop leaves firmware 2.0 running, which does take a key, so these refusals come from the
  // data and the algorithm.
  EXPECT_EQ(sw(case3e(0x80, 0xB4, 0, 0x01, cat(wrong, text("ABC")))), 0x6700);
  EXPECT_EQ(sw(case3e(0x80, 0xB4, 0, 0x03, init_data)), 0x6700);
}

}  // namespace
}  // namespace zq5::vtoken::test

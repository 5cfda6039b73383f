// SPDX-License-Identifier: Apache-2.0
#include "core/card_os.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"

namespace zq5::vtoken {
namespace {

using test::bytes;
using test::case1;
using test::case2e;
using test::case3e;
using test::case4e;
using test::data_of;
using test::sw_of;
using test::text;

// Exercises the card OS's general commands by passing raw APDUs to execute and checking the data
// and status words: device records, label and serial, random numbers, device authentication and
// the OEM area. The fixture puts a card OS on an in-memory store; some tests build a second one on
// hardware or content of their own. Device authentication spans several commands: a random request
// arms a challenge, a test helper encrypts it with SM4, and the cryptogram must go back before
// another random request replaces it. The order of steps within a test is therefore part of what
// it checks.
std::uint32_t be32(const bytes& b, std::size_t at) {
  // Each shifted byte is widened first: as a plain int, a byte of 0x80 or more shifted by 24 would
  // reach the sign bit. Nothing checks the bounds, so at + 3 must lie inside b.
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Cuts a fixed-width text field at its first zero byte. Without one, find returns npos and the
// full width is kept, as for a 32-character label in its 32-byte field.
std::string field(const bytes& b, std::size_t at, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(&b[at]), size);
  return s.substr(0, s.find('\0'));
}

// GoogleTest builds a new fixture object for each test, so spent tries, challenges and changed
// keys do not carry over.
class vtoken_card_os : public ::testing::Test {
 protected:
  bytes run(const bytes& apdu) { return os_.execute(apdu); }
  std::uint16_t sw(const bytes& apdu) { return sw_of(run(apdu)); }
  bytes dev_info() {
    // In the extended form Le 0 means 65536, so the whole record fits whatever its length.
    const bytes answer = run(case2e(0x80, 0x04, 0x00, 0x00, 0));
    EXPECT_EQ(sw_of(answer), 0x9000);
    return data_of(answer);
  }
  // With P1 0 and a length such as 8 or 16, the card also keeps the answer as the device
  // authentication challenge, in place of any earlier one.
  bytes challenge(std::uint32_t length = 8) {
    const bytes answer = run(case2e(0x80, 0x50, 0x00, 0x00, length));
    EXPECT_EQ(sw_of(answer), 0x9000);
    return data_of(answer);
  }
  // Runs one complete attempt: draws a fresh challenge, encrypts it under the given key and
  // returns the status word. A wrong key costs a try, so callers can count down with it.
  std::uint16_t authenticate(const bytes& key, std::uint32_t challenge_length = 8,
                             std::size_t cryptogram_length = 16) {
    const bytes c = challenge(challenge_length);
    return sw(case3e(0x80, 0x10, 0x00, 0x00, test::devauth_cryptogram(key, c, cryptogram_length)));
  }

  hardware_config hardware_;
  std::unique_ptr<token_store> store_ = token_store::in_memory(token_content{});
  // Declared last because it is built from the two members above; they are also destroyed after
  // it.
  card_os os_{hardware_, *store_};
};

// Checks the test helper, not the card. The device authentication tests rely on its SM4, so if
// this fails their results say nothing about the card OS.
TEST_F(vtoken_card_os, reference_sm4_matches_the_published_vector) {
  // GB/T 32907 example 1: key and plaintext 0123456789ABCDEFFEDCBA9876543210.
  const bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                     0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  const bytes expected = {0x68, 0x1E, 0xDF, 0x34, 0xD2, 0x06, 0x96, 0x5E,
                          0x86, 0xB3, 0xE9, 0x4F, 0x53, 0x6E, 0x42, 0x46};
  EXPECT_EQ(test::devauth_cryptogram(key, key, 16), expected);
}

TEST_F(vtoken_card_os, device_record_has_the_token_layout) {
  const bytes r = dev_info();
  // The size has to hold before the fixed offsets below are read, hence ASSERT.
  ASSERT_EQ(r.size(), 288u);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(field(r, 4, 64), "Zelvar");
  EXPECT_EQ(field(r, 68, 64), "Zelvar");
  EXPECT_EQ(field(r, 132, 32), "Q5 Token");
  EXPECT_EQ(field(r, 164, 32), "Q5V00000001");
  EXPECT_EQ(r[196], 2);  // hardware 2.0
  EXPECT_EQ(r[197], 0);
  EXPECT_EQ(r[198], 2);  // firmware 2.0
  EXPECT_EQ(r[199], 0);
  // Capability words low byte first: SM4 in all modes, device authentication SM4-ECB.
  EXPECT_EQ(bytes(r.begin() + 200, r.begin() + 204), (bytes{0x1F, 0x04, 0x00, 0x00}));
  EXPECT_EQ(bytes(r.begin() + 208, r.begin() + 212), (bytes{0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(bytes(r.begin() + 212, r.begin() + 216), (bytes{0x01, 0x04, 0x00, 0x00}));
  // From 216 on big-endian.
  EXPECT_EQ(be32(r, 216), 0x00040000u);
  EXPECT_EQ(be32(r, 220), 0x00040000u);
  EXPECT_EQ(bytes(r.begin() + 224, r.begin() + 230), (bytes{0x08, 0x00, 0x00, 0x01, 0x00, 0x02}));
  // 230 + 58 = 288, so this reaches the end of the record.
  EXPECT_EQ(bytes(r.begin() + 230, r.end()), bytes(58, 0));
}

TEST_F(vtoken_card_os, short_info_carries_serial_and_hardware_version) {
  hardware_.hw_major = 1;
  hardware_.hw_minor = 7;
  // Built after the version was changed, so that the card OS starts with 1.7; it shares the
  // fixture's store.
  card_os os(hardware_, *store_);
  const bytes answer = os.execute(case2e(0x80, 0x04, 0x01, 0x00, 0));
  ASSERT_EQ(sw_of(answer), 0x9000);
  const bytes info = data_of(answer);
  // Two 32-byte text fields and four version bytes.
  ASSERT_EQ(info.size(), 68u);
  EXPECT_EQ(field(info, 0, 32), "Q5 Token");
  EXPECT_EQ(field(info, 32, 32), "Q5V00000001");
  EXPECT_EQ(info[64], 1);
  EXPECT_EQ(info[65], 7);
  EXPECT_EQ(info[66], 2);  // firmware 2.0
  EXPECT_EQ(info[67], 0);
}

TEST_F(vtoken_card_os, label_and_serial_are_replaced_whole) {
  // A label of the full 32 characters comes first, so that anything left of it would show behind
  // the shorter one. "short" ends at 132 + 5 = 137, and the field at 164.
  ASSERT_EQ(sw(case3e(0x80, 0x02, 0x00, 0x00, text(std::string(32, 'L')))), 0x9000);
  ASSERT_EQ(sw(case3e(0x80, 0x02, 0x00, 0x00, text("short"))), 0x9000);
  ASSERT_EQ(sw(case3e(0x80, 0x02, 0x01, 0x00, text("SN-2024_07"))), 0x9000);
  const bytes r = dev_info();
  EXPECT_EQ(field(r, 132, 32), "short");
  EXPECT_EQ(bytes(r.begin() + 137, r.begin() + 164), bytes(27, 0));  // no tail of the old one
  EXPECT_EQ(field(r, 164, 32), "SN-2024_07");
  // The serial is checked in the short record as well, since both records have to follow the
  // change.
  const bytes info = data_of(run(case2e(0x80, 0x04, 0x01, 0x00, 0)));
  EXPECT_EQ(field(info, 32, 32), "SN-2024_07");
}

TEST_F(vtoken_card_os, capacity_is_four_bytes_big_endian) {
  const bytes answer = run(case2e(0xC0, 0x02, 0x00, 0x00, 4));
  ASSERT_EQ(sw_of(answer), 0x9000);
  const bytes cap = data_of(answer);
  ASSERT_EQ(cap.size(), 4u);
  EXPECT_EQ(be32(cap, 0), store_->content().fs_capacity);
  // Without this, a capacity of zero on both sides would pass the comparison above.
  EXPECT_NE(be32(cap, 0), 0u);
}

TEST_F(vtoken_card_os, random_answers_the_asked_length_and_varies) {
  const bytes a = challenge(8);
  const bytes b = challenge(8);
  EXPECT_EQ(a.size(), 8u);
  // Two random 8-byte values agree by chance once in 2^64 runs, so equality means a fault.
  EXPECT_NE(a, b);
  EXPECT_EQ(challenge(1).size(), 1u);
  // The longest answer allowed: with the two status bytes it makes 2048. The table of refusals
  // asks for 2047.
  EXPECT_EQ(challenge(2046).size(), 2046u);
}

// One refused command: name labels the trace when a check fails, and sw is the status word
// expected.
struct error_case {
  const char* name;
  bytes apdu;
  std::uint16_t sw;
};

TEST_F(vtoken_card_os, refuses_malformed_and_unknown_commands) {
  // Some rows fix the order of checks. A chained piece, class 0x90, gets 0x6D00 for an unknown
  // instruction and 0x6884 only for a known one. The 15-byte key change gets 0x6700 although no
  // device authentication came before, so length is judged ahead of rights. The random requests
  // are all refused and arm no challenge, which the row without a challenge depends on.
  const error_case cases[] = {
      {"too short", {0x80, 0x04, 0x00}, 0x6700},
      {"unknown class", case2e(0x00, 0xA4, 0x00, 0x00, 0), 0x6E00},
      {"unknown class with chain bit", case1(0x10, 0x04, 0x00, 0x00), 0x6E00},
      {"unknown instruction", case1(0x80, 0xEE, 0x00, 0x00), 0x6D00},
      {"unknown vendor instruction", case1(0xC0, 0xEE, 0x00, 0x00), 0x6D00},
      {"secure class has no such command yet", case1(0x84, 0x04, 0x00, 0x00), 0x6D00},
      {"chained piece of an unknown command", case3e(0x90, 0xEE, 0x00, 0x00, text("x")), 0x6D00},
      {"chained piece of a known command", case3e(0x90, 0x02, 0x00, 0x00, text("x")), 0x6884},
      {"record with bad P1", case2e(0x80, 0x04, 0x02, 0x00, 0), 0x6A86},
      {"record with bad P2", case2e(0x80, 0x04, 0x00, 0x01, 0), 0x6A86},
      {"record with data", case3e(0x80, 0x04, 0x00, 0x00, text("x")), 0x6700},
      {"record longer than Le", {0x80, 0x04, 0x00, 0x00, 0x20}, 0x6700},
      {"label too long", case3e(0x80, 0x02, 0x00, 0x00, text(std::string(33, 'x'))), 0x6700},
      {"label missing", case1(0x80, 0x02, 0x00, 0x00), 0x6700},
      {"label with a zero byte", case3e(0x80, 0x02, 0x00, 0x00, bytes{'a', 0, 'b'}), 0x6A80},
      {"serial too long", case3e(0x80, 0x02, 0x01, 0x00, text(std::string(33, '1'))), 0x6700},
      {"text with bad P1", case3e(0x80, 0x02, 0x02, 0x00, text("x")), 0x6A86},
      {"random without Le", case1(0x80, 0x50, 0x00, 0x00), 0x6700},
      {"random longer than the buffer", case2e(0x80, 0x50, 0x00, 0x00, 2047), 0x6700},
      {"random Le 0 means 65536", case2e(0x80, 0x50, 0x00, 0x00, 0), 0x6700},
      {"random with bad P1", case2e(0x80, 0x50, 0x02, 0x00, 8), 0x6A86},
      {"capacity with bad P1", case2e(0xC0, 0x02, 0x01, 0x00, 4), 0x6A86},
      {"capacity with Le below 4", case2e(0xC0, 0x02, 0x00, 0x00, 2), 0x6700},
      {"device auth with bad P2", case3e(0x80, 0x10, 0x00, 0x01, bytes(16)), 0x6A86},
      {"device auth with 15 bytes", case3e(0x80, 0x10, 0x00, 0x00, bytes(15)), 0x6700},
      {"device auth with 24 bytes", case3e(0x80, 0x10, 0x00, 0x00, bytes(24)), 0x6700},
      {"device auth without challenge", case3e(0x80, 0x10, 0x00, 0x00, bytes(16)), 0x6985},
      {"key change with 15 bytes", case3e(0xC0, 0x36, 0x00, 0x00, bytes(15)), 0x6700},
      {"OEM read without Le", case1(0xC0, 0x0A, 0x00, 0x00), 0x6700},
      {"OEM write without data", case1(0xC0, 0x0C, 0x00, 0x00), 0x6700},
      {"command data above the buffer", case3e(0x80, 0x02, 0x00, 0x00, bytes(2049, 'x')), 0x6700},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes answer = run(c.apdu);
    // Just the status word: a refusal must not carry data.
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(sw_of(answer), c.sw);
  }
  // None of the refused commands changed the token.
  const bytes r = dev_info();
  EXPECT_EQ(field(r, 132, 32), "Q5 Token");
  EXPECT_EQ(field(r, 164, 32), "Q5V00000001");
}

TEST_F(vtoken_card_os, device_auth_accepts_the_right_cryptogram) {
  EXPECT_FALSE(os_.device_authenticated());
  EXPECT_EQ(authenticate(test::k_default_key), 0x9000);
  EXPECT_TRUE(os_.device_authenticated());
}

TEST_F(vtoken_card_os, device_auth_pads_the_challenge_to_the_cryptogram_length) {
  struct length_case {
    std::uint32_t challenge;
    std::size_t cryptogram;
  };
  // Covers both padding and none: an 8-byte challenge gets 8 or 24 zero bytes, a 16-byte one gets
  // none or 16.
  for (const length_case c :
       {length_case{8, 16}, length_case{16, 16}, length_case{8, 32}, length_case{16, 32}}) {
    SCOPED_TRACE(std::to_string(c.challenge) + " byte challenge, " + std::to_string(c.cryptogram) +
                 " byte cryptogram");
    EXPECT_EQ(authenticate(test::k_default_key, c.challenge, c.cryptogram), 0x9000);
  }
  // Padding with anything but zeros is a wrong cryptogram.
  bytes padded = challenge(8);
  // Fills the block up before the helper sees it, so the helper has nothing left to pad with
  // zeros.
  padded.resize(16, 0xFF);
  EXPECT_EQ(
      sw(case3e(0x80, 0x10, 0x00, 0x00, test::devauth_cryptogram(test::k_default_key, padded, 16))),
      0x63C9);
}

TEST_F(vtoken_card_os, device_auth_challenge_is_used_once) {
  const bytes c = challenge(8);
  const bytes cryptogram = test::devauth_cryptogram(test::k_default_key, c, 16);
  EXPECT_EQ(sw(case3e(0x80, 0x10, 0x00, 0x00, cryptogram)), 0x9000);
  // The replay gets 0x6985 instead of 0x63Cx and costs no try: the wrong attempt below still
  // reports nine left.
  EXPECT_EQ(sw(case3e(0x80, 0x10, 0x00, 0x00, cryptogram)), 0x6985);
  // A wrong attempt spends the challenge too.
  const bytes c2 = challenge(8);
  EXPECT_EQ(sw(case3e(0x80, 0x10, 0x00, 0x00, bytes(16, 0x55))), 0x63C9);
  EXPECT_EQ(
      sw(case3e(0x80, 0x10, 0x00, 0x00, test::devauth_cryptogram(test::k_default_key, c2, 16))),
      0x6985);
}

// Each request replaces an armed challenge with random data that does not count for device
// authentication. A card that kept the old challenge would answer 0x63Cx for a wrong cryptogram,
// so 0x6985 shows that none is armed.
TEST_F(vtoken_card_os, only_a_device_auth_challenge_arms_device_auth) {
  struct arm_case {
    const char* name;
    bytes request;
  };
  const arm_case cases[] = {
      {"four byte random", case2e(0x80, 0x50, 0x00, 0x00, 4)},
      {"remote unblock challenge", case2e(0x80, 0x50, 0x01, 0x00, 8)},
  };
  for (const arm_case& a : cases) {
    SCOPED_TRACE(a.name);
    challenge(8);  // armed, then replaced by the request below
    const bytes c = data_of(run(a.request));
    bytes plain = c;
    // Extends the four-byte random to 8 bytes with zeros and leaves the eight-byte one as it is.
    plain.resize(8, 0);
    EXPECT_EQ(sw(case3e(0x80, 0x10, 0x00, 0x00,
                        test::devauth_cryptogram(test::k_default_key, plain, 16))),
              0x6985);
  }
}

TEST_F(vtoken_card_os, wrong_cryptograms_count_down_and_block) {
  const bytes wrong_key = text("8765432187654321");
  // Ten wrong attempts give 0x63C9 down to 0x63C0. The break has to come before the decrement,
  // because left is unsigned and would wrap below zero.
  for (unsigned left = 9;; --left) {
    EXPECT_EQ(authenticate(wrong_key), 0x63C0 | left);
    if (left == 0) break;
  }
  EXPECT_EQ(store_->content().devauth_tries_left, 0);
  // Once blocked, the right key no longer helps: the answer is 0x6983 and the counter is not
  // restored.
  EXPECT_EQ(authenticate(test::k_default_key), 0x6983);
  EXPECT_FALSE(os_.device_authenticated());
  // Blocked before a challenge is even looked at.
  EXPECT_EQ(sw(case3e(0x80, 0x10, 0x00, 0x00, bytes(16))), 0x6983);
}

TEST_F(vtoken_card_os, right_cryptogram_restores_the_tries) {
  const bytes wrong_key = text("8765432187654321");
  EXPECT_EQ(authenticate(wrong_key), 0x63C9);
  EXPECT_EQ(authenticate(wrong_key), 0x63C8);
  EXPECT_EQ(authenticate(test::k_default_key), 0x9000);
  // Nine left, not seven: the success in between put the counter back to ten before this attempt
  // took one.
  EXPECT_EQ(authenticate(wrong_key), 0x63C9);
  EXPECT_FALSE(os_.device_authenticated());  // a wrong attempt withdraws the authentication
}

TEST_F(vtoken_card_os, key_change_needs_device_auth) {
  const bytes new_key = text("ABCDEFGHIJKLMNOP");
  EXPECT_EQ(sw(case3e(0xC0, 0x36, 0x00, 0x00, new_key)), 0x6982);
  // A failed attempt must not open the key change, so the same command is tried again after it.
  EXPECT_EQ(authenticate(text("8765432187654321")), 0x63C9);
  EXPECT_EQ(sw(case3e(0xC0, 0x36, 0x00, 0x00, new_key)), 0x6982);
  ASSERT_EQ(authenticate(test::k_default_key), 0x9000);
  EXPECT_EQ(sw(case3e(0xC0, 0x36, 0x00, 0x00, new_key)), 0x9000);
  // The new key holds at once. The old one now counts as a wrong key and costs a try.
  EXPECT_EQ(authenticate(test::k_default_key), 0x63C9);
  EXPECT_EQ(authenticate(new_key), 0x9000);
}

// The key is written into the content before the store is made from it, and a cryptogram under
// that key must pass without any key change command.
TEST_F(vtoken_card_os, configured_initial_key_is_used) {
  token_content content;
  const bytes key = text("0000111122223333");
  std::copy(key.begin(), key.end(), content.devauth_key.begin());
  auto store = token_store::in_memory(content);
  card_os os(hardware_, *store);
  const bytes c = data_of(os.execute(case2e(0x80, 0x50, 0x00, 0x00, 8)));
  EXPECT_EQ(sw_of(os.execute(case3e(0x80, 0x10, 0x00, 0x00, test::devauth_cryptogram(key, c, 16)))),
            0x9000);
}

TEST_F(vtoken_card_os, oem_area_reads_and_writes_within_bounds) {
  // A fresh area is erased.
  bytes answer = run(case2e(0xC0, 0x0A, 0x00, 0x00, 16));
  ASSERT_EQ(sw_of(answer), 0x9000);
  EXPECT_EQ(data_of(answer), bytes(16, 0xFF));

  const bytes data = text("OEM bytes");
  ASSERT_EQ(sw(case3e(0xC0, 0x0C, 0x01, 0x02, data)), 0x9000);  // offset 0x102
  // Reading from 0x100 takes in both edges of the write at 0x102: two erased bytes, the nine
  // written and one erased byte.
  answer = run(case2e(0xC0, 0x0A, 0x01, 0x00, 12));
  EXPECT_EQ(data_of(answer),
            (bytes{0xFF, 0xFF, 'O', 'E', 'M', ' ', 'b', 'y', 't', 'e', 's', 0xFF}));

  struct bound_case {
    const char* name;
    bytes apdu;
    std::uint16_t sw;
    std::size_t answered;
  };
  // P1 and P2 form the offset, and the area ends at 0x1000. A read from 0xFFA gets the 6 bytes
  // that remain, while a write of 7 there would end at 0x1001 and is refused whole. An offset of
  // 0x1000 or more gets 0x6B00 for reads and writes alike.
  const bound_case cases[] = {
      {"read to the last byte", case2e(0xC0, 0x0A, 0x0F, 0xF0, 16), 0x9000, 16},
      {"read past the end is cut short", case2e(0xC0, 0x0A, 0x0F, 0xFA, 16), 0x9000, 6},
      {"read at the end", case2e(0xC0, 0x0A, 0x10, 0x00, 1), 0x6B00, 0},
      {"read at the highest offset", case2e(0xC0, 0x0A, 0xFF, 0xFF, 1), 0x6B00, 0},
      {"read above the buffer", case2e(0xC0, 0x0A, 0x00, 0x00, 2047), 0x6700, 0},
      {"write past the end", case3e(0xC0, 0x0C, 0x0F, 0xFA, bytes(7, 0x11)), 0x6A84, 0},
      {"write at the end", case3e(0xC0, 0x0C, 0x10, 0x00, bytes(1, 0x11)), 0x6B00, 0},
      {"write with Le", case4e(0xC0, 0x0C, 0x00, 0x00, bytes(1, 0x11), 1), 0x6700, 0},
  };
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = run(c.apdu);
    EXPECT_EQ(sw_of(answer), c.sw);
    EXPECT_EQ(data_of(answer).size(), c.answered);
  }
  // The refused write touched nothing.
  EXPECT_EQ(data_of(run(case2e(0xC0, 0x0A, 0x0F, 0xF0, 16))), bytes(16, 0xFF));
  // A single byte at 0xFFF, the last valid offset, must be accepted; reading 4 bytes from there
  // returns just that one.
  ASSERT_EQ(sw(case3e(0xC0, 0x0C, 0x0F, 0xFF, bytes{0x42})), 0x9000);
  EXPECT_EQ(data_of(run(case2e(0xC0, 0x0A, 0x0F, 0xFF, 4))), bytes{0x42});
}

TEST_F(vtoken_card_os, oem_label_sits_at_offset_128) {
  token_content content;
  put_oem_label(content, "ACME");
  auto store = token_store::in_memory(content);
  card_os os(hardware_, *store);
  const bytes label = data_of(os.execute(case2e(0xC0, 0x0A, 0x00, 0x80, 128)));
  ASSERT_EQ(label.size(), 128u);
  EXPECT_EQ(field(label, 0, 128), "ACME");
  // The label's four characters are followed by 124 zeros, which fill the 128-byte field.
  EXPECT_EQ(bytes(label.begin() + 4, label.end()), bytes(124, 0));
  // The bytes on either side, at 0x7F and 0x100, are still erased, so the label stays within its
  // field.
  EXPECT_EQ(data_of(os.execute(case2e(0xC0, 0x0A, 0x00, 0x7F, 1))), bytes{0xFF});
  EXPECT_EQ(data_of(os.execute(case2e(0xC0, 0x0A, 0x01, 0x00, 1))), bytes{0xFF});
}

// In the short form one byte holds the length: 0x04 as Le in the first command, 0x03 as the data
// length in the second.
TEST_F(vtoken_card_os, short_encodings_are_accepted_too) {
  const bytes answer = run(bytes{0xC0, 0x02, 0x00, 0x00, 0x04});
  EXPECT_EQ(sw_of(answer), 0x9000);
  EXPECT_EQ(data_of(answer).size(), 4u);
  EXPECT_EQ(sw(bytes{0x80, 0x02, 0x00, 0x00, 0x03, 'a', 'b', 'c'}), 0x9000);
  EXPECT_EQ(field(dev_info(), 132, 32), "abc");
}

}  // namespace
}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_wire.h"
#include "skf/pin.h"
#include "skf/pin_block.h"

namespace zq5::skf {
namespace {

using namespace test_wire;

// Expected values from an independent computation (Python's SHA-1 and the OpenSSL command
// line's SM4), with the challenge 01 02 ... 08 and the PIN "123456".
const bytes k_challenge = {1, 2, 3, 4, 5, 6, 7, 8};
// What pin_key::derive must give for "123456". It is compared on its own first, so a wrong
// derivation shows apart from a wrong encryption.
const bytes k_key_123456 = {0xF4, 0x1B, 0x44, 0xDB, 0xEC, 0xCC, 0xAC, 0xCF,
                            0xBB, 0x4C, 0xCF, 0x6A, 0x7F, 0xC4, 0x92, 0x1C};
// The 8-byte challenge grows to one full 16-byte block here. The verify and change tests expect
// these same bytes after the identifier 12 34, which works only because the token answers a
// challenge with 01 02 ... 08 there too.
const bytes k_block_challenge = {0x05, 0x66, 0xE5, 0xEB, 0x3B, 0x4A, 0x1E, 0x76,
                                 0x86, 0x42, 0x36, 0xFB, 0x8B, 0xEF, 0x75, 0x94};
// Exactly 16 characters, the longest PIN that is accepted. Appending one letter crosses the limit,
// and a prefix gives the shorter lengths.
const std::string k_letters = "ABCDEFGHIJKLMNOP";

// std::span has no operator==, so the bytes are copied into a vector that gtest can compare and
// print on failure.
bytes span_bytes(std::span<const std::uint8_t> s) {
  return {s.begin(), s.end()};
}

// Pins the derivation, the block and the MAC without a token, so the wire tests below may use
// pin_block to build their own expectations.
TEST(skf_pin_block, key_block_and_mac_match_an_independent_computation) {
  const std::optional<pin_key> key = pin_key::derive("123456");
  ASSERT_TRUE(key);
  EXPECT_EQ(span_bytes(key->bytes()), k_key_123456);
  EXPECT_EQ(span_bytes(pin_block(k_challenge, *key)), k_block_challenge);

  // The lengths sit around the block boundary: 13 characters still give 16 bytes, while 14 and 16
  // give 32.
  const struct {
    std::size_t n;
    bytes expected;
  } blocks[] = {
      {13,
       {0x88, 0xC2, 0x63, 0xB4, 0xEA, 0xFC, 0x21, 0xDC, 0x63, 0x7C, 0x32, 0x04, 0x55, 0x8E, 0x4D,
        0x86}},
      // 14 characters: the 0x80 byte opens a second block.
      {14, {0x75, 0x76, 0x31, 0xC9, 0x2D, 0xD5, 0x91, 0xF8, 0x6A, 0x99, 0x8F,
            0xD7, 0x58, 0x66, 0x1C, 0x1A, 0x07, 0x07, 0xB3, 0xA0, 0xE1, 0x9A,
            0x09, 0x6A, 0x7F, 0xC9, 0xE5, 0x67, 0x1B, 0x9C, 0xFD, 0x29}},
      {16, {0x16, 0x62, 0x80, 0xA7, 0x32, 0x2A, 0xF2, 0x50, 0x43, 0xF1, 0x17,
            0x4C, 0xAC, 0xED, 0x85, 0x1E, 0xD2, 0x01, 0x3B, 0x5E, 0x44, 0xF0,
            0xB3, 0x0E, 0xCD, 0x3E, 0xAD, 0xE4, 0xA7, 0xEE, 0x84, 0xCB}},
  };
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.n);
    // For n = 13 this is "ABCDEFGHIJKLM". The key stays that of "123456", as in a change where the
    // old PIN seals the new one.
    const std::string pin = k_letters.substr(0, b.n);
    EXPECT_EQ(span_bytes(pin_block(text(pin), *key)), b.expected);
  }
  // 16 characters: the MAC runs over the PIN and a whole padding block.
  const std::array<std::uint8_t, 8> nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  // The change and unblock commands below end in these same four bytes, because they use the same
  // key, challenge and new PIN.
  EXPECT_EQ(span_bytes(pin_mac(*key, nonce, k_letters)), (bytes{0x00, 0xFE, 0x56, 0x6F}));

  // 17 characters yield an empty optional rather than a key made from a cut text.
  EXPECT_FALSE(pin_key::derive(k_letters + "Q"));
}

using skf_pins = app_wire;

// The whole exchange is compared, so an extra or missing command fails the test as well as a wrong
// byte.
TEST_F(skf_pins, verify_encrypts_the_challenge_under_the_pin) {
  HAPPLICATION app = open_app();
  ULONG tries = 99;
  ASSERT_EQ(status(verify_pin(app, USER_TYPE, "123456", &tries)), static_cast<ULONG>(SAR_OK));
  // A successful verification leaves the counter alone; 99 is a value no answer here could have
  // produced.
  EXPECT_EQ(tries, 99U);
  // The length byte 18 is the 2-byte identifier plus the 16-byte encrypted challenge. The fourth
  // header byte is 1 for the user PIN; the administrator's commands further down carry 0 there.
  EXPECT_EQ(sent(),
            (std::vector<bytes>{
                {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08},
                bytes{0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 18, 0x12, 0x34} + k_block_challenge,
            }));
}

// Status words 63Cx carry the tries left in the low digit, so 63C3 must come out as 3. With none
// left the result turns from incorrect to locked.
TEST_F(skf_pins, wrong_pins_report_the_tries_left) {
  HAPPLICATION app = open_app();
  // The 77 in the last two rows is the value tries starts with, so it stands for an output that
  // was not touched.
  const struct {
    std::uint16_t word;
    ULONG expected;
    ULONG tries;
  } cases[] = {
      {0x63C3, SAR_PIN_INCORRECT, 3},
      {0x63C0, SAR_PIN_LOCKED, 0},
      {0x6983, SAR_PIN_LOCKED, 77},  // blocked before: the output is not written
      {0x6A88, SAR_APPLICATION_NOT_EXISTS, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ULONG tries = 77;
    // Answers are queued by instruction byte. Only the verification gets this one; the challenge
    // before it, instruction 0x50, is answered as usual.
    queued[0x18].push_back(sw(c.word));
    EXPECT_EQ(status(verify_pin(app, ADMIN_TYPE, "123456", &tries)), c.expected);
    EXPECT_EQ(tries, c.tries);
    // The count is optional.
    queued[0x18].push_back(sw(c.word));
    // The first call used up its queued answer, hence the second push. A null counter must not
    // change the status returned.
    EXPECT_EQ(status(verify_pin(app, ADMIN_TYPE, "123456", nullptr)), c.expected);
  }
}

// A change runs in two stages: a full verification of the old PIN, then a fresh challenge and the
// sealed new PIN. Each stage can fail with its own count of tries.
TEST_F(skf_pins, change_proves_the_old_pin_then_seals_the_new_one) {
  HAPPLICATION app = open_app();
  ULONG tries = 0;
  queued[0x18].push_back(sw(0x63C4));
  // The refusal 63C4 comes from the verification, so the call has to stop there and pass on 4
  // tries.
  EXPECT_EQ(status(change_pin(app, USER_TYPE, "123456", "654321", &tries)),
            static_cast<ULONG>(SAR_PIN_INCORRECT));
  EXPECT_EQ(tries, 4U);
  EXPECT_EQ(sent().size(), 2U);  // challenge and verify, no change

  // Restarts the record, so that the four commands of the next change are counted without the two
  // above.
  mark();
  ASSERT_EQ(status(change_pin(app, USER_TYPE, "123456", k_letters.c_str(), &tries)),
            static_cast<ULONG>(SAR_OK));
  // In order: challenge, verification, challenge, change.
  const std::vector<bytes> wire = sent();
  ASSERT_EQ(wire.size(), 4U);
  EXPECT_EQ(wire[1],
            (bytes{0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 18, 0x12, 0x34} + k_block_challenge));
  // The change asks for a challenge of its own instead of reusing the one the verification was
  // computed from.
  EXPECT_EQ(wire[2], (bytes{0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}));
  const std::optional<pin_key> key = pin_key::derive("123456");
  // The new PIN is encrypted under the key of the old one, so the token can open it with what it
  // already stores.
  const bytes block = span_bytes(pin_block(text(k_letters), *key));
  // The length is 2 for the identifier, 32 for the two blocks of a 16-character PIN and 4 for the
  // MAC, 38 in all.
  EXPECT_EQ(wire[3], (bytes{0x84, 0x16, 0x00, 0x01, 0x00, 0x00, 2 + 32 + 4, 0x12, 0x34} + block +
                      bytes{0x00, 0xFE, 0x56, 0x6F}));

  // Here the verification passes and the change itself is refused. The count in 63C2 must reach
  // the caller from this command too.
  queued[0x16].push_back(sw(0x63C2));
  EXPECT_EQ(status(change_pin(app, ADMIN_TYPE, "123456", "1", &tries)),
            static_cast<ULONG>(SAR_PIN_INCORRECT));
  EXPECT_EQ(tries, 2U);
}

// Unlike a change, an unblock is a single sealed command: the administrator PIN is proved only by
// the key that the block and MAC are made with.
TEST_F(skf_pins, unblock_seals_the_new_user_pin_under_the_admin_pin) {
  HAPPLICATION app = open_app();
  ASSERT_EQ(status(unblock_pin(app, "123456", k_letters.c_str(), nullptr)),
            static_cast<ULONG>(SAR_OK));
  const std::vector<bytes> wire = sent();
  ASSERT_EQ(wire.size(), 2U);  // no verification of the administrator PIN first
  // The challenge has to come first, since the MAC over the new PIN takes it as input.
  EXPECT_EQ(wire[0][1], 0x50);
  const std::optional<pin_key> key = pin_key::derive("123456");
  // Same body as the change above, because the sealing PIN, challenge and new PIN are the same.
  // Only the instruction 0x1A and the parameter bytes differ.
  EXPECT_EQ(wire[1],
            (bytes{0x84, 0x1A, 0x00, 0x00, 0x00, 0x00, 38, 0x12, 0x34} +
             span_bytes(pin_block(text(k_letters), *key)) + bytes{0x00, 0xFE, 0x56, 0x6F}));
  ULONG tries = 0;
  queued[0x1A].push_back(sw(0x63C0));
  // 63C0 means locked here as it does for a verification.
  EXPECT_EQ(status(unblock_pin(app, "000000", "1", &tries)), static_cast<ULONG>(SAR_PIN_LOCKED));
  EXPECT_EQ(tries, 0U);
}

// Over 16 characters the key of a verification and that of a change part ways, and no token
// stores such a PIN: refused before anything is sent, so no try is spent on it.
TEST_F(skf_pins, texts_longer_than_16_characters_are_refused) {
  HAPPLICATION app = open_app();
  // 17 characters, one past the limit, while ok below sits exactly on it.
  const std::string longer = k_letters + "Q";
  const char* l = longer.c_str();
  const char* ok = k_letters.c_str();
  EXPECT_EQ(status(verify_pin(app, USER_TYPE, l, nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // Old and new PIN are tried in turn with the other one valid, so each position is shown to be
  // checked by itself.
  EXPECT_EQ(status(change_pin(app, USER_TYPE, l, ok, nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(change_pin(app, USER_TYPE, ok, l, nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(unblock_pin(app, l, ok, nullptr)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(unblock_pin(app, ok, l, nullptr)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  BYTE block[16] = {};
  // The first secret is prepared data here, but the new PIN is still given as text, so the same
  // limit applies to it.
  EXPECT_EQ(status(unblock_pin_ms(app, block, sizeof block, l, nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // A null PIN is a bad parameter, reported like an overlong one.
  EXPECT_EQ(status(verify_pin(app, USER_TYPE, nullptr, nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // Not even a challenge may have gone out, which shows that the lengths are checked before the
  // first command.
  EXPECT_TRUE(sent().empty());
  // The boundary itself: 16 characters are accepted, so the refusals above are due to the 17th.
  EXPECT_EQ(status(verify_pin(app, USER_TYPE, ok, nullptr)), static_cast<ULONG>(SAR_OK));
}

TEST_F(skf_pins, bad_types_and_handles_send_nothing) {
  HAPPLICATION app = open_app();
  ULONG a = 0;
  ULONG b = 0;
  BYTE data[16] = {};
  // Type 2 is neither ADMIN_TYPE nor USER_TYPE. The other arguments are valid, so the type alone
  // causes the refusal.
  EXPECT_EQ(status(verify_pin(app, 2, "1", &a)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(change_pin(app, 2, "1", "2", &a)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(get_pin_info(app, 2, &a, &b, nullptr)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(verify_pin_ms(app, 2, data, 16, &a)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(change_pin_ms(app, 2, data, 16, data, 16, &a)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // The address of a local variable is not null but was never handed out as a handle, so a mere
  // null check would let it through.
  auto* stranger = reinterpret_cast<HAPPLICATION>(&a);
  EXPECT_EQ(status(verify_pin(stranger, 1, "1", &a)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(status(clear_secure_state(stranger)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_TRUE(sent().empty());
}

TEST_F(skf_pins, pin_information_is_read_whole) {
  HAPPLICATION app = open_app();
  ULONG max = 0;
  ULONG left = 0;
  // 5 is not a value the call would store, so the later 1 must have come from the answer.
  BOOL is_default = 5;
  // The answer holds the maximum, the tries left and the default flag, one byte each, before the
  // status word.
  queued[0x14].push_back(bytes{10, 7, 1} + k_ok);
  ASSERT_EQ(status(get_pin_info(app, ADMIN_TYPE, &max, &left, &is_default)),
            static_cast<ULONG>(SAR_OK));
  // After the identifier come two bytes asking for 3 bytes back. The type sits in the header, 0
  // for the administrator.
  EXPECT_EQ(sent().back(),
            (bytes{0x80, 0x14, 0x00, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34, 0x00, 0x03}));
  EXPECT_EQ(max, 10U);
  EXPECT_EQ(left, 7U);
  EXPECT_EQ(is_default, 1);
  queued[0x14].push_back(bytes{6, 6, 0} + k_ok);
  // The default flag is an optional output; the other two are still written.
  ASSERT_EQ(status(get_pin_info(app, USER_TYPE, &max, &left, nullptr)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(max, 6U);
  // A short answer is no information: nothing is written.
  queued[0x14].push_back(bytes{3, 3} + k_ok);
  // Two bytes under a success status are still a failure. Had the values been stored as they were
  // parsed, max would now be 3 instead of 6.
  EXPECT_EQ(status(get_pin_info(app, USER_TYPE, &max, &left, &is_default)),
            static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(max, 6U);
  EXPECT_EQ(is_default, 1);
}

TEST_F(skf_pins, remote_unblock_challenge_lengths) {
  HAPPLICATION app = open_app();
  // Larger than the longest challenge, so a write past the requested length lands in the array and
  // can be seen.
  BYTE random[40] = {};
  // 32 and 0 lie just outside the accepted range of 1 to 31.
  EXPECT_EQ(status(gen_remote_unblock_request(app, random, 32)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(gen_remote_unblock_request(app, random, 0)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(status(gen_remote_unblock_request(app, random, 31)), static_cast<ULONG>(SAR_OK));
  // The third header byte is 1 here, which tells this request apart from the challenge the PIN
  // functions fetch with 0.
  EXPECT_EQ(sent().back(), (bytes{0x80, 0x50, 0x01, 0x00, 0x00, 0x00, 31}));
  // The token answers 1, 2, 3 and so on, so the 31st byte is 31 and the one behind it keeps its
  // zero.
  EXPECT_EQ(random[30], 31);
  EXPECT_EQ(random[31], 0);
  // A token answering more than asked gives nothing.
  queued[0x50].push_back(bytes(9, 0xEE) + k_ok);
  EXPECT_EQ(status(gen_remote_unblock_request(app, random, 8)), static_cast<ULONG>(SAR_FAIL));
  // Nine bytes came for eight asked. The buffer still starts with the 1 of the earlier call, not
  // with 0xEE.
  EXPECT_EQ(random[0], 1);
}

// The prepared-data commands carry the caller's bytes after the identifier, and refuse what
// their 16 bytes of room would cut.
TEST_F(skf_pins, prepared_data_goes_as_given) {
  HAPPLICATION app = open_app();
  // The two parts have different fill bytes, so swapped or cut parts would show in the comparison.
  const bytes first(20, 0xF1);
  const bytes second16(16, 0x5E);
  const bytes second17(17, 0x5E);
  ULONG tries = 0;
  // 17 bytes do not fit the second field, and the call must refuse them rather than send the first
  // 16.
  EXPECT_EQ(status(change_pin_ms(app, USER_TYPE, first.data(), 20, second17.data(), 17, &tries)),
            static_cast<ULONG>(SAR_INDATALENERR));
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(status(change_pin_ms(app, USER_TYPE, first.data(), 20, second16.data(), 16, &tries)),
            static_cast<ULONG>(SAR_OK));
  // 2 + 20 + 16 = 38. The third header byte is 1 where change_pin sends 0, and no MAC is added to
  // the caller's bytes.
  EXPECT_EQ(sent().back(),
            (bytes{0x84, 0x16, 0x01, 0x01, 0x00, 0x00, 38, 0x12, 0x34} + first + second16));

  ASSERT_EQ(status(unblock_pin_ms(app, first.data(), 20, k_letters.c_str(), &tries)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(sent().back(),
            (bytes{0x84, 0x1A, 0x00, 0x01, 0x00, 0x00, 38, 0x12, 0x34} + first + text(k_letters)));

  queued[0x18].push_back(sw(0x63C1));
  EXPECT_EQ(status(verify_pin_ms(app, ADMIN_TYPE, first.data(), 20, &tries)),
            static_cast<ULONG>(SAR_PIN_INCORRECT));
  EXPECT_EQ(tries, 1U);
  EXPECT_EQ(sent().back(), (bytes{0x80, 0x18, 0x01, 0x00, 0x00, 0x00, 22, 0x12, 0x34} + first));

  // Shares instruction 0x1A with the other unblocks; the parameter bytes 01 00 select this form,
  // against 00 00 and 00 01 above.
  ASSERT_EQ(status(remote_unblock_pin(app, first.data(), 20, &tries)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(sent().back(), (bytes{0x84, 0x1A, 0x01, 0x00, 0x00, 0x00, 22, 0x12, 0x34} + first));

  ASSERT_EQ(status(clear_secure_state(app)), static_cast<ULONG>(SAR_OK));
  // The identifier is the whole body, so the command names the application whose state is cleared.
  EXPECT_EQ(sent().back(), (bytes{0x80, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34}));
}

// Whatever PIN function runs, the PIN's characters never appear in a command.
TEST_F(skf_pins, no_pin_travels_in_the_clear) {
  HAPPLICATION app = open_app();
  // All three are under 16 characters, so no call is turned away before it sends something to
  // search.
  const std::string admin = "Adm1nSecret!";
  const std::string user = "UsrSecret#42";
  const std::string fresh = "FreshSecret%9";
  ASSERT_EQ(status(verify_pin(app, ADMIN_TYPE, admin.c_str(), nullptr)),
            static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(status(change_pin(app, USER_TYPE, user.c_str(), fresh.c_str(), nullptr)),
            static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(status(unblock_pin(app, admin.c_str(), user.c_str(), nullptr)),
            static_cast<ULONG>(SAR_OK));
  const std::vector<bytes> wire = sent();
  // Verification, change and unblock send 2, 4 and 2 commands. Without this count the search could
  // pass on a record that lacks one of them.
  ASSERT_EQ(wire.size(), 2U + 4U + 2U);
  for (const std::string& secret : {admin, user, fresh}) {
    // Any 4 consecutive characters of a PIN would betray it.
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
      // A 12-character PIN gives nine pieces, starting at 0 to 8, so a PIN split over two blocks
      // is found as well.
      const std::string piece = secret.substr(at, 4);
      for (const bytes& apdu : wire) {
        EXPECT_EQ(std::search(apdu.begin(), apdu.end(), piece.begin(), piece.end()), apdu.end())
            << piece;
      }
    }
  }
}

}  // namespace
}  // namespace zq5::skf

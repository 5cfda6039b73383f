// SPDX-License-Identifier: Apache-2.0
#include "core/apdu.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace zq5::vtoken {
namespace {

using test::bytes;

// Appends n counting bytes and then the tail, where the cases put Le. The counter wraps after 255,
// so byte 299 of a 300-byte body is 0x2B.
bytes with_data(bytes head, std::size_t n, bytes tail = {}) {
  for (std::size_t i = 0; i < n; ++i) head.push_back(static_cast<std::uint8_t>(i));
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// One encoded command and what the parser must make of it. For a status other than 0x9000 the
// remaining fields are placeholders that the loop does not compare.
struct parse_case {
  const char* name;
  bytes apdu;
  std::uint16_t sw;
  std::size_t data_length;
  bool has_le;
  // Needs more than 16 bits, because an extended Le of 0 stands for 65536.
  std::uint32_t ne;
  bool extended;
};

TEST(vtoken_apdu, parses_every_case_encoding) {
  // After the 4 header bytes, a lone 00 is a short Le of 256, while a 00 with more bytes behind it
  // opens the extended form. There the next two bytes are a length: 01 20 gives 288 and 01 2C
  // gives 300. The refused rows have lengths that do not add up to the size of the command.
  const parse_case cases[] = {
      {"case 1", {0x80, 0x04, 0x00, 0x00}, 0x9000, 0, false, 0, false},
      {"case 2 short", {0x80, 0x50, 0x00, 0x00, 0x08}, 0x9000, 0, true, 8, false},
      {"case 2 short Le 00 is 256", {0x80, 0x50, 0x00, 0x00, 0x00}, 0x9000, 0, true, 256, false},
      {"case 3 short", with_data({0x80, 0x02, 0x00, 0x00, 0x03}, 3), 0x9000, 3, false, 0, false},
      {"case 3 short 255 bytes", with_data({0x80, 0x02, 0x00, 0x00, 0xFF}, 255), 0x9000, 255, false,
       0, false},
      {"case 4 short", with_data({0x80, 0x26, 0x00, 0x00, 0x02}, 2, {0x0A}), 0x9000, 2, true, 10,
       false},
      {"case 2E", {0x80, 0x04, 0x00, 0x00, 0x00, 0x01, 0x20}, 0x9000, 0, true, 288, true},
      {"case 2E Le 0 is 65536",
       {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
       0x9000,
       0,
       true,
       65536,
       true},
      {"case 3E 300 bytes", with_data({0x80, 0x02, 0x00, 0x00, 0x00, 0x01, 0x2C}, 300), 0x9000, 300,
       false, 0, true},
      {"case 4E", with_data({0x80, 0x26, 0x00, 0x00, 0x00, 0x00, 0x02}, 2, {0x00, 0x0A}), 0x9000, 2,
       true, 10, true},
      {"case 4E Le 0 is 65536", with_data({0xC0, 0x10, 0, 0, 0x00, 0x00, 0x01}, 1, {0x00, 0x00}),
       0x9000, 1, true, 65536, true},
      {"three bytes", {0x80, 0x04, 0x00}, 0x6700, 0, false, 0, false},
      {"empty", {}, 0x6700, 0, false, 0, false},
      {"short Lc longer than data", with_data({0x80, 0x02, 0x00, 0x00, 0x05}, 3), 0x6700, 0, false,
       0, false},
      {"short Lc shorter than data", with_data({0x80, 0x02, 0x00, 0x00, 0x02}, 5), 0x6700, 0, false,
       0, false},
      {"extended marker alone", {0x80, 0x04, 0x00, 0x00, 0x00, 0x01}, 0x6700, 0, false, 0, false},
      {"extended Lc 0 with data",
       {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41},
       0x6700,
       0,
       false,
       0,
       false},
      {"extended Lc past the end", with_data({0x80, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00}, 200),
       0x6700, 0, false, 0, false},
      {"extended one Le byte only", with_data({0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, 2, {0}),
       0x6700, 0, false, 0, false},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    command_apdu out;
    ASSERT_EQ(parse_apdu(c.apdu, out), c.sw);
    // A refused command has only its status checked, so nothing here relies on what `out` holds
    // then.
    if (c.sw != 0x9000) continue;
    EXPECT_EQ(out.cla, c.apdu[0]);
    EXPECT_EQ(out.ins, c.apdu[1]);
    EXPECT_EQ(out.data.size(), c.data_length);
    EXPECT_EQ(out.has_le, c.has_le);
    EXPECT_EQ(out.ne, c.ne);
    EXPECT_EQ(out.extended, c.extended);
    if (c.data_length != 0) {
      EXPECT_EQ(out.data[0], 0);  // the data starts right after the length bytes
      // The counting bytes make the last position checkable: with 255 bytes it holds 254. An Le
      // taken into the data, or a body cut short, would show here or in the size.
      EXPECT_EQ(out.data[c.data_length - 1], static_cast<std::uint8_t>(c.data_length - 1));
    }
  }
}

// The two commands differ in the class bit 0x10 alone: 0xD0 has it and 0xC0 has not.
TEST(vtoken_apdu, chaining_bit_is_seen_on_every_class) {
  // Used for both commands, so the second parse must also clear what the first one set.
  command_apdu out;
  ASSERT_EQ(parse_apdu(bytes{0xD0, 0x84, 0x01, 0x00, 0x01, 0xAA}, out), 0x9000);
  EXPECT_TRUE(out.chained());
  ASSERT_EQ(parse_apdu(bytes{0xC0, 0x84, 0x01, 0x00, 0x01, 0xAA}, out), 0x9000);
  EXPECT_FALSE(out.chained());
}

}  // namespace
}  // namespace zq5::vtoken

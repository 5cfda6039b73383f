// SPDX-License-Identifier: Apache-2.0
#include "crypto/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace zq5::crypto {
namespace {

// Checks the byte-order helpers: reversing a buffer in place, storing and loading 16-bit and
// 32-bit words, and swapping words by value. Guard bytes of 0xEE next to the target show a write
// outside the intended range. Results are compared with literal values, and the little-endian
// store and swap32 also by a round trip.
TEST(crypto_byte_order, reverse_bytes_swaps_around_the_middle) {
  struct reverse_case {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  };
  // With n = 0 nothing may change, and with an odd n = 5 the middle byte 0x03 keeps its place.
  const reverse_case cases[] = {
      {{}, {}},
      {{0x01}, {0x01}},
      {{0x01, 0x02}, {0x02, 0x01}},
      {{0x01, 0x02, 0x03}, {0x03, 0x02, 0x01}},
      {{0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
      {{0x01, 0x02, 0x03, 0x04, 0x05}, {0x05, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const auto& c : cases) {
    auto buffer = c.in;
    buffer.push_back(0xEE);  // a byte past n stays untouched
    reverse_bytes(buffer.data(), c.in.size());
    auto expected = c.out;
    expected.push_back(0xEE);
    EXPECT_EQ(buffer, expected) << "n = " << c.in.size();
  }
}

TEST(crypto_byte_order, reverse_bytes_converts_a_host_word_to_big_endian) {
  std::uint32_t value = 0x00000100;
  std::uint8_t bytes[4];
  // A little-endian host holds this value as 00 01 00 00, which reverses to the expected 00 00 01
  // 00.
  std::memcpy(bytes, &value, 4);
  reverse_bytes(bytes, 4);
  const std::uint8_t expected[4] = {0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 4));
}

TEST(crypto_byte_order, put_and_get_big_endian) {
  std::array<std::uint8_t, 6> out{};
  out.fill(0xEE);
  put_be32(0x00000100, out.data() + 1);
  EXPECT_EQ(out, (std::array<std::uint8_t, 6>{0xEE, 0x00, 0x00, 0x01, 0x00, 0xEE}));
  // Only two bytes are overwritten, so the 01 00 of the earlier put_be32 stays behind 12 34.
  put_be16(0x1234, out.data() + 1);
  EXPECT_EQ(out, (std::array<std::uint8_t, 6>{0xEE, 0x12, 0x34, 0x01, 0x00, 0xEE}));
  put_be16(0xABCD1234, out.data());  // only the low 16 bits
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);

  // 0x80 and 0xFF have their high bit set, so sign extension while loading would show.
  const std::uint8_t in[4] = {0x80, 0x01, 0x02, 0xFF};
  EXPECT_EQ(get_be32(in), 0x800102FFu);
  EXPECT_EQ(get_be16(in), 0x8001u);
  EXPECT_EQ(get_le32(in), 0xFF020180u);
  std::uint8_t le[4];
  put_le32(0x00020100, le);
  EXPECT_EQ(get_le32(le), 0x00020100u);
  EXPECT_EQ(le[1], 0x01);
}

TEST(crypto_byte_order, swaps) {
  EXPECT_EQ(swap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(swap32(0x00000100u), 0x00010000u);
  EXPECT_EQ(swap32(swap32(0xA1B2C3D4u)), 0xA1B2C3D4u);
  EXPECT_EQ(swap16(0x1234), 0x3412);
  EXPECT_EQ(swap16(0x00FF), 0xFF00);
}

}  // namespace
}  // namespace zq5::crypto

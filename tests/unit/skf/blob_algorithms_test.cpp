// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "skf/blob_formats.h"

namespace zq5::skf {
namespace {

// Each row pairs one identifier with the answers expected from the separate lookups. The test
// reads them with EXPECT checks, so one wrong answer does not hide the others for the same
// identifier.
struct token_alg_case {
  std::uint32_t id;
  std::uint32_t block;
  std::uint32_t key;
  // True for the 0x1xx, 0x2xx and 0x4xx rows that end in 02, 04 or 08; the rows from 0x80000111 up
  // expect no IV.
  bool iv;
};

// Every symmetric identifier the token knows, with its block length, key length and IV rule.
constexpr token_alg_case token_algs[] = {
    {0x101, 16, 16, false},      {0x102, 16, 16, true},       {0x104, 16, 16, true},
    {0x108, 16, 16, true},       {0x110, 16, 16, false},      {0x201, 16, 16, false},
    {0x202, 16, 16, true},       {0x204, 16, 16, true},       {0x208, 16, 16, true},
    {0x210, 16, 16, false},      {0x401, 16, 16, false},      {0x402, 16, 16, true},
    {0x404, 16, 16, true},       {0x408, 16, 16, true},       {0x410, 16, 16, false},
    {0x80000111, 16, 16, false}, {0x80000112, 16, 16, false}, {0x80000121, 16, 24, false},
    {0x80000122, 16, 24, false}, {0x80000141, 16, 32, false}, {0x80000142, 16, 32, false},
    {0x80000211, 8, 8, false},   {0x80000212, 8, 8, false},   {0x80000221, 8, 16, false},
    {0x80000222, 8, 16, false},  {0x80000241, 8, 24, false},  {0x80000242, 8, 24, false},
};

TEST(blob_algorithms, every_token_cipher_identifier) {
  for (const auto& c : token_algs) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    EXPECT_TRUE(is_token_cipher_alg(c.id));
    EXPECT_EQ(cipher_block_size(c.id), c.block);
    EXPECT_EQ(cipher_key_length(c.id), c.key);
    EXPECT_EQ(needs_iv(c.id), c.iv);
    EXPECT_EQ(to_token_alg(c.id), c.id);  // token identifiers pass through
  }
}

TEST(blob_algorithms, unknown_identifiers_get_the_defaults) {
  // 0x1002 and 0x2002 are interface aliases, yet the lookups treat them as unknown, so a caller
  // has to run to_token_alg first. Other values sit right beside valid ones, such as 0x80000243
  // after 0x80000242.
  for (std::uint32_t id : {0x0u, 0x2002u, 0x1002u, 0x403u, 0x420u, 0x12345678u, 0x80000243u,
                           0x80000210u, 0x00010000u, 0x00020100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(::testing::Message() << std::hex << id);
    EXPECT_FALSE(is_token_cipher_alg(id));
    EXPECT_EQ(cipher_block_size(id), 16u);
    EXPECT_EQ(cipher_key_length(id), 16u);
    EXPECT_FALSE(needs_iv(id));
  }
}

TEST(blob_algorithms, interface_aliases_map_to_token_identifiers) {
  struct alias_case {
    std::uint32_t interface_value;
    std::uint32_t token_value;
  };
  // Two interface values may share a token value, as 0x0001 and 0x2001 do, so the mapping cannot
  // be reversed. 0x2003 stays unchanged although 0x2001 and 0x2002 are aliases: whole values are
  // matched, not single bits.
  constexpr alias_case cases[] = {
      {0x00000001, 0x80000241},
      {0x00002001, 0x80000241},
      {0x00000002, 0x80000242},
      {0x00002002, 0x80000242},
      {0x00000801, 0x80000211},
      {0x00000802, 0x80000212},
      {0x00001001, 0x80000221},
      {0x00001002, 0x80000222},
      {0x00004001, 0x80000111},
      {0x00004002, 0x80000112},
      {0x00008001, 0x80000121},
      {0x00008002, 0x80000122},
      {0x00010001, 0x80000141},
      {0x00010002, 0x80000142},
      // not aliases: unchanged
      {0x00000401, 0x00000401},
      {0x00000402, 0x00000402},
      {0x00000003, 0x00000003},
      {0x00002003, 0x00002003},
      {0x00010000, 0x00010000},
      {0x00004004, 0x00004004},
      {0x12345678, 0x12345678},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_token_alg(c.interface_value), c.token_value) << std::hex << c.interface_value;
  }
  // 0x1002 maps to 0x80000222, whose block is 8 bytes; passed in unmapped it would get the default
  // of 16.
  EXPECT_EQ(cipher_block_size(to_token_alg(0x1002)), 8u);
  EXPECT_EQ(cipher_key_length(to_token_alg(0x2002)), 24u);
}

TEST(blob_algorithms, digest_identifiers_and_hash_codes) {
  struct digest_case {
    std::uint32_t id;
    bool accepted;
    std::uint32_t code;
  };
  // Identifier 4 is the one row whose code differs, becoming 3. Rejected values pass through, so
  // token_hash_code(3) also gives 3 and a caller must consult is_digest_alg to tell them apart.
  // 0x7F and 0x84 probe both edges of the accepted 0x80 to 0x83 range.
  constexpr digest_case cases[] = {
      {1, true, 1},        {2, true, 2},          {4, true, 3},       {0x80, true, 0x80},
      {0x81, true, 0x81},  {0x82, true, 0x82},    {0x83, true, 0x83}, {0, false, 0},
      {3, false, 3},       {5, false, 5},         {8, false, 8},      {0x84, false, 0x84},
      {0x7F, false, 0x7F}, {0x104, false, 0x104},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_digest_alg(c.id), c.accepted) << c.id;
    EXPECT_EQ(token_hash_code(c.id), c.code) << c.id;
  }
}

}  // namespace
}  // namespace zq5::skf

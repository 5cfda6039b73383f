// SPDX-License-Identifier: Apache-2.0
#include "core/bulk_cipher.h"

#include <gtest/gtest.h>
#include <zelvar_q5/skf_types.h>

#include "test_util.h"

namespace zq5::vtoken {
namespace {

using test::bytes;
using test::pattern;

// Takes two digits at a time, and a single digit left at the end is ignored. std::stoi throws if a
// pair does not start with a hex digit.
bytes from_hex(std::string_view hex) {
  bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The output is exactly as long as the input. A refused transform is reported but does not end the
// test, and the zeros then returned make the caller's comparison fail as well.
bytes run(bulk_cipher& cipher, bool encrypt, const bytes& in) {
  bytes out(in.size());
  EXPECT_TRUE(cipher.transform(encrypt, in, out));
  return out;
}

TEST(vtoken_bulk_cipher, sm4_published_example) {
  // The example of GB/T 32907: key and plaintext 0123456789abcdeffedcba9876543210.
  const bytes key = from_hex("0123456789abcdeffedcba9876543210");
  bulk_cipher cipher;
  // ECB needs no IV and keeps no chain, so one arm serves both the encryption and the decryption
  // below.
  ASSERT_TRUE(cipher.arm(SGD_SM4_ECB, key, {}));
  EXPECT_EQ(run(cipher, true, key), from_hex("681edf34d206965e86b3e94f536e4246"));
  EXPECT_EQ(run(cipher, false, from_hex("681edf34d206965e86b3e94f536e4246")), key);
}

TEST(vtoken_bulk_cipher, des_published_example) {
  // FIPS 81, ECB: "Now is the time for all " under 0123456789abcdef.
  const bytes key = from_hex("0123456789abcdef");
  bulk_cipher cipher;
  ASSERT_TRUE(cipher.arm(ALG_DES_ECB, key, {}));
  // 24 characters with the trailing space, three whole DES blocks, so no padding comes into it.
  EXPECT_EQ(run(cipher, true, test::text("Now is the time for all ")),
            from_hex("3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"));
}

// The token's identifier beside the name under which the reference implementation knows the same
// cipher. Both lengths are in bytes.
struct algorithm_case {
  std::uint32_t id;
  const char* openssl_name;
  std::size_t key_length;
  std::size_t block_size;
};

TEST(vtoken_bulk_cipher, every_algorithm_matches_openssl) {
  const algorithm_case cases[] = {
      {SGD_SM4_ECB, "SM4-ECB", 16, 16},        {SGD_SM4_CBC, "SM4-CBC", 16, 16},
      {ALG_AES128_ECB, "AES-128-ECB", 16, 16}, {ALG_AES128_CBC, "AES-128-CBC", 16, 16},
      {ALG_AES192_ECB, "AES-192-ECB", 24, 16}, {ALG_AES192_CBC, "AES-192-CBC", 24, 16},
      {ALG_AES256_ECB, "AES-256-ECB", 32, 16}, {ALG_AES256_CBC, "AES-256-CBC", 32, 16},
      {ALG_3DES2_ECB, "DES-EDE-ECB", 16, 8},   {ALG_3DES2_CBC, "DES-EDE-CBC", 16, 8},
      {ALG_3DES3_ECB, "DES-EDE3-ECB", 24, 8},  {ALG_3DES3_CBC, "DES-EDE3-CBC", 24, 8},
  };
  for (const algorithm_case& c : cases) {
    SCOPED_TRACE(c.openssl_name);
    const bytes key = pattern(c.key_length, 0x31);
    // Passed in the ECB rows too, where arm has to accept it and the result has to be the same as
    // the reference.
    const bytes iv = pattern(c.block_size, 0xA0);
    // Five blocks, so CBC has to carry its chain from block to block within one call.
    const bytes plain = pattern(c.block_size * 5, 0x05);
    bulk_cipher cipher;
    ASSERT_TRUE(cipher.arm(c.id, key, iv));
    EXPECT_EQ(cipher.algorithm(), c.id);
    EXPECT_EQ(cipher.block_size(), c.block_size);
    const bytes expected = test::reference_cipher(c.openssl_name, true, key, iv, plain);
    EXPECT_EQ(run(cipher, true, plain), expected);
    // Encrypting in CBC has moved the chain on to the last ciphertext block. Arming again puts it
    // back to the IV, without which the first decrypted block would be wrong.
    ASSERT_TRUE(cipher.arm(c.id, key, iv));
    EXPECT_EQ(run(cipher, false, expected), plain);
  }
}

TEST(vtoken_bulk_cipher, cbc_chain_runs_on_across_calls) {
  const bytes key = pattern(16, 0x11);
  const bytes iv = pattern(16, 0x22);
  const bytes plain = pattern(80, 0x33);
  const bytes expected = test::reference_cipher("SM4-CBC", true, key, iv, plain);

  bulk_cipher cipher;
  ASSERT_TRUE(cipher.arm(SGD_SM4_CBC, key, iv));
  // 32 bytes and then 48, both whole blocks. If the second call began from the IV again, its
  // output would differ from the 80-byte reference.
  bytes first = run(cipher, true, bytes(plain.begin(), plain.begin() + 32));
  const bytes second = run(cipher, true, bytes(plain.begin() + 32, plain.end()));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, expected);

  // Decryption in place, in two calls.
  ASSERT_TRUE(cipher.arm(SGD_SM4_CBC, key, iv));
  bytes buffer = expected;
  // Input and output are the same memory. CBC needs each ciphertext block once more for the block
  // after it, so it must be kept before the plaintext overwrites it. The cut at 48 also carries
  // that block over into the next call.
  ASSERT_TRUE(cipher.transform(false, std::span(buffer).first(48), std::span(buffer).first(48)));
  ASSERT_TRUE(
      cipher.transform(false, std::span(buffer).subspan(48), std::span(buffer).subspan(48)));
  EXPECT_EQ(buffer, plain);
}

TEST(vtoken_bulk_cipher, refused_transforms_leave_the_chain_as_it_was) {
  const bytes key = pattern(16, 0x44);
  const bytes iv = pattern(16, 0x55);
  const bytes plain = pattern(32, 0x66);
  bulk_cipher cipher;
  bytes out(32);
  EXPECT_FALSE(cipher.transform(true, plain, out));  // nothing armed

  ASSERT_TRUE(cipher.arm(SGD_SM4_CBC, key, iv));
  // 20 bytes are not a multiple of the 16-byte block.
  EXPECT_FALSE(cipher.transform(true, std::span(plain).first(20), std::span(out).first(20)));
  // Here the input is fine and the output is too short for it.
  EXPECT_FALSE(cipher.transform(true, plain, std::span(out).first(16)));
  EXPECT_FALSE(cipher.transform(true, {}, {}));
  // Equals the reference started from the IV only if none of the three refusals above moved the
  // chain.
  EXPECT_EQ(run(cipher, true, plain), test::reference_cipher("SM4-CBC", true, key, iv, plain));
}

TEST(vtoken_bulk_cipher, arm_refuses_what_the_token_cannot_do) {
  const bytes k16 = pattern(16, 1);
  const bytes iv16 = pattern(16, 2);
  const bytes iv8 = pattern(8, 3);
  struct arm_case {
    const char* name;
    std::uint32_t id;
    bytes key;
    bytes iv;
  };
  // Each row is refused for one reason: an algorithm the token does not offer, a key of the wrong
  // length, or an IV that is missing or too short for the mode.
  const arm_case cases[] = {
      {"SM1 is not public", SGD_SM1_ECB, k16, {}},
      {"SSF33 is not public", SGD_SSF33_CBC, k16, iv16},
      {"SM4 CFB without an IV", SGD_SM4_CFB, k16, {}},
      {"SM4 MAC", SGD_SM4_MAC, k16, iv16},
      {"an interface alias, not a token identifier", 0x00004001, k16, {}},
      {"unknown", 0x12345678, k16, {}},
      {"short key", SGD_SM4_ECB, pattern(15, 1), {}},
      {"long key", ALG_AES128_ECB, pattern(24, 1), {}},
      {"CBC without an IV", SGD_SM4_CBC, k16, {}},
      {"CBC with a short IV", ALG_AES128_CBC, k16, iv8},
  };
  for (const arm_case& c : cases) {
    SCOPED_TRACE(c.name);
    bulk_cipher cipher;
    // Arms a valid key first, so that the checks below can tell a cleared cipher from one that was
    // never armed.
    ASSERT_TRUE(cipher.arm(SGD_SM4_ECB, k16, {}));
    EXPECT_FALSE(cipher.arm(c.id, c.key, c.iv));
    // A refused arm leaves no key behind, not even the previous one.
    EXPECT_FALSE(cipher.armed());
    EXPECT_EQ(cipher.algorithm(), 0u);
    EXPECT_EQ(cipher.block_size(), 0u);
  }
}

TEST(vtoken_bulk_cipher, stream_modes_chain_across_calls_and_end_on_a_partial_block) {
  // CFB and OFB: whole blocks in two calls, then a last piece of 5 bytes, in both directions.
  const bytes key = pattern(16, 4);
  const bytes iv = pattern(16, 8);
  // 85 bytes, handled below as 32 + 48 + 5.
  const bytes plain = pattern(16 * 5 + 5, 2);
  for (const auto& [id, name] : {std::pair{SGD_SM4_CFB, "SM4-CFB"}, {SGD_SM4_OFB, "SM4-OFB"}}) {
    SCOPED_TRACE(name);
    const bytes expected = test::reference_cipher(name, true, key, iv, plain);
    for (const bool encrypt : {true, false}) {
      const bytes& in = encrypt ? plain : expected;
      const bytes& want = encrypt ? expected : plain;
      bulk_cipher cipher;
      // Armed anew for each direction, since both have to start from the IV.
      ASSERT_TRUE(cipher.arm(id, key, iv));
      EXPECT_TRUE(cipher.stream());
      bytes out(in.size());
      const std::span<const std::uint8_t> all(in);
      const std::span<std::uint8_t> to(out);
      ASSERT_TRUE(cipher.transform(encrypt, all.first(32), to.first(32)));
      // Continues at offset 32 with 48 bytes, which leaves the chain at byte 80 for the final
      // piece.
      ASSERT_TRUE(cipher.transform(encrypt, all.subspan(32, 48), to.subspan(32, 48)));
      // Whole-block calls refuse a partial block; only the last piece may be one.
      bytes scratch(5);
      // Writes to a scratch buffer so that `out` is untouched. The transform_last after it must
      // still match the reference, which shows that the refusal did not advance the chain.
      EXPECT_FALSE(cipher.transform(encrypt, all.subspan(80), scratch));
      ASSERT_TRUE(cipher.transform_last(encrypt, all.subspan(80), to.subspan(80)));
      EXPECT_EQ(out, want);
    }
  }
  bulk_cipher cbc;
  ASSERT_TRUE(cbc.arm(SGD_SM4_CBC, key, iv));
  bytes out(5);
  // CBC cannot produce a partial block, so the call for a last piece is refused even though the
  // cipher is armed.
  EXPECT_FALSE(cbc.transform_last(true, pattern(5, 1), out));
}

TEST(vtoken_bulk_cipher, clear_forgets_the_key) {
  bulk_cipher cipher;
  ASSERT_TRUE(cipher.arm(SGD_SM4_ECB, pattern(16, 9), {}));
  cipher.clear();
  EXPECT_FALSE(cipher.armed());
  bytes out(16);
  // A whole block with room for its output, so the missing key is the one reason left to refuse
  // it.
  EXPECT_FALSE(cipher.transform(true, pattern(16, 0), out));
}

}  // namespace
}  // namespace zq5::vtoken

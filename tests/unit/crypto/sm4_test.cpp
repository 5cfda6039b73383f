// SPDX-License-Identifier: Apache-2.0
#include "crypto/sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <vector>

namespace zq5::crypto {
namespace {

using bytes = std::vector<std::uint8_t>;
using key_bytes = std::array<std::uint8_t, 16>;

// The example of GB/T 32907-2016: key and plaintext are the same 16 bytes.
constexpr key_bytes example_key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// Expected result of encrypting example_key once under itself.
constexpr key_bytes example_once = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                    0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
// Expected result after a million encryptions in a row, each taking the previous output as its
// input.
constexpr key_bytes example_million = {0x59, 0x52, 0x98, 0xc7, 0xc6, 0xfd, 0x27, 0x1f,
                                       0x04, 0x02, 0xf8, 0x04, 0xc3, 0x3d, 0x3f, 0x66};

// Lets unique_ptr free the context on both ways out of openssl_sm4, the failed one included.
struct evp_ctx_deleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL's SM4 without padding: the oracle for ECB and for the CBC-MAC.
bytes openssl_sm4(const EVP_CIPHER* cipher, const key_bytes& key, const std::uint8_t* iv,
                  const bytes& in) {
  std::unique_ptr<EVP_CIPHER_CTX, evp_ctx_deleter> ctx(EVP_CIPHER_CTX_new());
  // One block more than the input, because EVP_EncryptUpdate may in general write up to a block
  // less one byte beyond the input length.
  bytes out(in.size() + 16);
  int n = 0;
  int tail = 0;
  // The order matters: the cipher is set up first, padding is switched off before the final step,
  // and || stops at the first call that does not return 1. Without padding, EVP_EncryptFinal_ex
  // fails unless the input is a multiple of 16 bytes, so callers must pass whole blocks.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    // ADD_FAILURE marks the test as failed but does not leave the function, so the empty result
    // goes back to the caller and will not match non-empty data.
    ADD_FAILURE() << "OpenSSL SM4 failed";
    return {};
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Keeps the low byte of each draw. The generator is taken by reference, so every call continues
// the sequence instead of repeating it.
bytes random_bytes(std::mt19937& rng, std::size_t n) {
  bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Also used for initial values, which have the same 16 bytes.
key_bytes random_key(std::mt19937& rng) {
  key_bytes k;
  for (auto& x : k) x = static_cast<std::uint8_t>(rng());
  return k;
}

TEST(crypto_sm4, standard_single_block_example) {
  // A copy, because sm4_encrypt_ecb works in place and the key must stay as it is.
  key_bytes block = example_key;
  ASSERT_EQ(0, sm4_encrypt_ecb(example_key, block, block.size()));
  EXPECT_EQ(block, example_once);
}

// One million encryptions of the example under the same key, through the same entry point
// that the PIN functions use (key schedule rebuilt every call).
TEST(crypto_sm4, standard_one_million_times_example) {
  key_bytes block = example_key;
  // The output stays in block and becomes the next input, so one wrong round anywhere spoils the
  // final value.
  for (int i = 0; i < 1000000; ++i) sm4_encrypt_ecb(example_key, block, block.size());
  EXPECT_EQ(block, example_million);
}

TEST(crypto_sm4, ecb_matches_openssl_on_random_keys_and_data) {
  // A fixed seed makes a failing case come back with the same key and data on the next run.
  std::mt19937 rng(20160801);
  // Block counts cover the interleaved path, its remainder and buffers of a few kilobytes.
  for (std::size_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 63u, 256u}) {
    for (int round = 0; round < 8; ++round) {
      const key_bytes key = random_key(rng);
      const bytes plain = random_bytes(rng, blocks * 16);
      // The encryption overwrites its buffer, so plain is kept for OpenSSL to encrypt separately.
      bytes buffer = plain;
      ASSERT_EQ(0, sm4_encrypt_ecb(key, buffer, buffer.size()));
      ASSERT_EQ(buffer, openssl_sm4(EVP_sm4_ecb(), key, nullptr, plain)) << blocks << " blocks";
    }
  }
}

TEST(crypto_sm4, ecb_partial_block_encrypts_up_to_the_next_boundary) {
  std::mt19937 rng(7);
  const key_bytes key = random_key(rng);
  const bytes plain = random_bytes(rng, 40);
  bytes buffer = plain;
  // Length 20 rounds up to 32, which is exactly the span's size, so both blocks are encrypted
  // whole, including the 12 bytes past the length. The last 8 of the 40 bytes lie outside the span
  // and must keep their plain values.
  ASSERT_EQ(0, sm4_encrypt_ecb(key, std::span(buffer).first(32), 20));
  const bytes expected =
      openssl_sm4(EVP_sm4_ecb(), key, nullptr, bytes(plain.begin(), plain.begin() + 32));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 32, plain.end(), buffer.begin() + 32));
}

TEST(crypto_sm4, ecb_refuses_a_buffer_that_cannot_hold_the_last_block) {
  const bytes plain(31, 0x5a);
  struct capacity_case {
    std::size_t capacity;
    std::size_t length;
    int result;
  };
  // The length rounded up to a multiple of 16 must fit the capacity. With capacity 31, length 17
  // needs 32 bytes and gives 1, while length 16 fits and gives 0. Length 0 needs nothing and
  // succeeds even with an empty span.
  const capacity_case cases[] = {
      {20, 20, 1}, {31, 31, 1}, {31, 17, 1}, {31, 16, 0}, {16, 0, 0}, {0, 0, 0}, {10, 16, 1},
  };
  for (const auto& c : cases) {
    bytes buffer = plain;
    EXPECT_EQ(c.result, sm4_encrypt_ecb(example_key, std::span(buffer).first(c.capacity), c.length))
        << c.capacity << "/" << c.length;
    // A refusal must come before any write: for 31/17 the first block would fit, yet it must not
    // be encrypted.
    if (c.result != 0 || c.length == 0) {
      EXPECT_EQ(buffer, plain);
    }
  }
}

TEST(crypto_sm4, iso9797_pad2_cases) {
  struct pad_case {
    std::size_t length;
    std::size_t block;
    std::size_t padded;
  };
  // The 0x80 byte is always added, so the padded length is (length / block + 1) * block: 15 gives
  // 16, but 16 gives 32 because a full block leaves no room for the marker.
  const pad_case cases[] = {
      {0, 16, 16},  {1, 16, 16},  {5, 16, 16},  {15, 16, 16}, {16, 16, 32},
      {17, 16, 32}, {31, 16, 32}, {32, 16, 48}, {7, 8, 8},    {8, 8, 16},
  };
  for (const auto& c : cases) {
    // The 0xEE fill shows two things: the padding zeros must really be written, and the three
    // bytes past the padded length must stay untouched.
    bytes buffer(c.padded + 3, 0xEE);
    for (std::size_t i = 0; i < c.length; ++i) buffer[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(c.padded, iso9797_pad2(std::span(buffer).first(c.padded), c.length, c.block))
        << c.length;
    EXPECT_EQ(c.padded, iso9797_pad2_length(c.length, c.block));
    for (std::size_t i = 0; i < c.length; ++i) EXPECT_EQ(buffer[i], i + 1);
    EXPECT_EQ(buffer[c.length], 0x80);
    for (std::size_t i = c.length + 1; i < c.padded; ++i) EXPECT_EQ(buffer[i], 0) << i;
    for (std::size_t i = c.padded; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
  }
}

TEST(crypto_sm4, iso9797_pad2_refuses_what_does_not_fit) {
  // Filled with 0xEE so that the last check sees any byte written by a refused call.
  bytes buffer(32, 0xEE);
  EXPECT_EQ(0u, iso9797_pad2(std::span(buffer).first(16), 16, 16));  // needs a whole extra block
  // Five bytes pad to 16, one more than the span holds.
  EXPECT_EQ(0u, iso9797_pad2(std::span(buffer).first(15), 5, 16));
  EXPECT_EQ(0u, iso9797_pad2(std::span(buffer).first(16), 17, 16));  // length past the buffer
  // A block size of zero has no padded length, so it is refused like a lack of room, with 0.
  EXPECT_EQ(0u, iso9797_pad2(buffer, 5, 0));
  EXPECT_EQ(bytes(32, 0xEE), buffer);
}

// The MAC must equal the first 4 bytes of the last block of an SM4-CBC encryption of the padded
// data under the same initial value.
TEST(crypto_sm4, cbc_mac_matches_openssl_cbc_of_the_padded_data) {
  std::mt19937 rng(32907);
  // Lengths on both sides of block boundaries, where the padding changes the block count: 10239
  // pads to 10240, but 10240 pads to 10256.
  for (std::size_t length :
       {0u, 1u, 5u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 10239u, 10240u, 20000u}) {
    const key_bytes key = random_key(rng);
    const key_bytes iv = random_key(rng);
    const bytes data = random_bytes(rng, length);
    std::array<std::uint8_t, 4> mac{};
    // The MAC call gets the unpadded data and pads it itself; the OpenSSL side below needs the
    // padding done beforehand.
    sm4_cbc_mac(key, iv, data, mac);

    bytes padded(iso9797_pad2_length(length));
    std::copy(data.begin(), data.end(), padded.begin());
    ASSERT_EQ(padded.size(), iso9797_pad2(padded, length));
    const bytes cbc = openssl_sm4(EVP_sm4_cbc(), key, iv.data(), padded);
    // Must hold before the next line steps back 16 bytes from the end. Even empty data pads to one
    // block, so a full-size result always has a last block.
    ASSERT_EQ(cbc.size(), padded.size());
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), cbc.end() - 16)) << "length " << length;
  }
}

// A PIN MAC: initial value is an 8-byte challenge and eight zeros; 16 characters take two blocks
// and 15 characters one.
TEST(crypto_sm4, cbc_mac_block_count_follows_the_padding) {
  const key_bytes iv = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string pin16 = "0123456789abcdef";
  const bytes data16(pin16.begin(), pin16.end());
  const bytes data15(pin16.begin(), pin16.end() - 1);
  std::array<std::uint8_t, 4> mac16{}, mac15{};
  sm4_cbc_mac(example_key, iv, data16, mac16);
  sm4_cbc_mac(example_key, iv, data15, mac15);

  // Padded by hand, so this check does not rest on iso9797_pad2: 16 characters, the 0x80 byte and
  // 15 zeros make 32.
  bytes two_blocks = data16;
  two_blocks.push_back(0x80);
  two_blocks.resize(32, 0);
  const bytes cbc2 = openssl_sm4(EVP_sm4_cbc(), example_key, iv.data(), two_blocks);
  // The MAC comes from the second block, which starts at offset 16.
  EXPECT_TRUE(std::equal(mac16.begin(), mac16.end(), cbc2.begin() + 16));
  bytes one_block = data15;
  // 15 characters and the 0x80 byte fill the block exactly, so no zeros follow and the MAC comes
  // from the first block.
  one_block.push_back(0x80);
  const bytes cbc1 = openssl_sm4(EVP_sm4_cbc(), example_key, iv.data(), one_block);
  EXPECT_TRUE(std::equal(mac15.begin(), mac15.end(), cbc1.begin()));
}

}  // namespace
}  // namespace zq5::crypto

// SPDX-License-Identifier: Apache-2.0
// Symmetric encryption and decryption on the token against OpenSSL, over the bulk channel and
// over the cipher commands.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cipher_fixture.h"
#include "skf/handle_close.h"
#include "skf/symmetric.h"

namespace zq5::skf {
namespace {

using namespace cipher_test;

// One row ties a token algorithm id to the OpenSSL cipher that computes the expected result.
// Lengths are in bytes; block sets the IV length and the boundary lengths tried, and together with
// block_mode it decides which unpadded lengths must be refused.
struct algorithm_case {
  std::uint32_t id;
  const char* openssl_name;
  std::size_t key_length;
  std::size_t block;
  bool iv;
  bool block_mode;  // ECB or CBC: whole blocks without padding
};

// The first test walks these rows, so a new row is covered without further code. Its block must be
// the real cipher block: a wrong one would give a wrong IV length and wrong expected refusals.
constexpr algorithm_case k_algorithms[] = {
    {SGD_SM4_ECB, "SM4-ECB", 16, 16, false, true},
    {SGD_SM4_CBC, "SM4-CBC", 16, 16, true, true},
    {SGD_SM4_CFB, "SM4-CFB", 16, 16, true, false},
    {SGD_SM4_OFB, "SM4-OFB", 16, 16, true, false},
    {ALG_AES128_ECB, "AES-128-ECB", 16, 16, false, true},
    {ALG_AES128_CBC, "AES-128-CBC", 16, 16, true, true},
    {ALG_AES192_ECB, "AES-192-ECB", 24, 16, false, true},
    {ALG_AES192_CBC, "AES-192-CBC", 24, 16, true, true},
    {ALG_AES256_ECB, "AES-256-ECB", 32, 16, false, true},
    {ALG_AES256_CBC, "AES-256-CBC", 32, 16, true, true},
    {ALG_DES_ECB, "DES-ECB", 8, 8, false, true},
    {ALG_DES_CBC, "DES-CBC", 8, 8, true, true},
    {ALG_3DES2_ECB, "DES-EDE-ECB", 16, 8, false, true},
    {ALG_3DES2_CBC, "DES-EDE-CBC", 16, 8, true, true},
    {ALG_3DES3_ECB, "DES-EDE3-ECB", 24, 8, false, true},
    {ALG_3DES3_CBC, "DES-EDE3-CBC", 24, 8, true, true},
};

// The IV is copied without a bounds check, so it must fit p.IV. An empty one, as the ECB rows
// pass, leaves the zeroed array alone and gives IVLen 0.
BLOCKCIPHERPARAM parameters(const bytes& iv, std::uint32_t padding) {
  BLOCKCIPHERPARAM p{};
  std::copy(iv.begin(), iv.end(), p.IV);
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

// The whole input through Update calls of random sizes, then Final.
ULONG in_parts(HANDLE key, bool encrypting, const bytes& in, std::mt19937& random, bytes& out) {
  // Needs an init on the key beforehand. Empty input skips the loop, so Final alone has to deliver
  // the result: a whole padding block in a padded block mode, nothing without padding.
  std::size_t at = 0;
  out.clear();
  while (at < in.size()) {
    // Zero is a possible draw, so empty Update calls are tried in mid-stream too; such a round
    // leaves the position where it was and draws again.
    std::uniform_int_distribution<std::size_t> piece_size(
        0, std::min<std::size_t>(in.size() - at, 70000));
    const std::size_t piece = piece_size(random);
    // Room beyond the piece, because an Update may also release bytes held back from earlier
    // calls.
    bytes chunk(piece + 64);
    ULONG length = static_cast<ULONG>(chunk.size());
    const BYTE* data = in.data() + at;
    const frame::result r =
        encrypting ? encrypt_update(key, data, static_cast<ULONG>(piece), chunk.data(), &length)
                   : decrypt_update(key, data, static_cast<ULONG>(piece), chunk.data(), &length);
    if (!r) return status(r);
    // The length went in as the room in chunk and came back as the bytes written, which need not
    // equal the piece.
    out.insert(out.end(), chunk.begin(), chunk.begin() + length);
    at += piece;
  }
  bytes last(64);
  ULONG length = static_cast<ULONG>(last.size());
  const frame::result r = encrypting ? encrypt_final(key, last.data(), &length)
                                     : decrypt_final(key, last.data(), &length);
  // A partial block without padding may be refused here or by an Update above; the caller sees the
  // same status either way, and what out holds by then is not a result.
  if (!r) return status(r);
  out.insert(out.end(), last.begin(), last.begin() + length);
  return SAR_OK;
}

// The usual two calls under one init: a null output asks for the length, then the same input is
// processed. The query must therefore leave the operation as the init set it up.
ULONG at_once(HANDLE key, bool encrypting, const bytes& in, bytes& out) {
  ULONG length = 0;
  frame::result r = encrypting
                        ? encrypt(key, in.data(), static_cast<ULONG>(in.size()), nullptr, &length)
                        : decrypt(key, in.data(), static_cast<ULONG>(in.size()), nullptr, &length);
  if (!r) return status(r);
  // The filler makes a byte that was counted but never written show up as a mismatch in the
  // comparison.
  out.assign(length, 0xEE);
  r = encrypting ? encrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &length)
                 : decrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &length);
  if (!r) return status(r);
  // The length asked for is only the room needed; the second call reports the real size, which is
  // shorter when decryption strips padding.
  out.resize(length);
  return SAR_OK;
}

// true: a token with a bulk channel; false: the cipher commands only.
class skf_cipher_methods : public cipher_token, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(skf_cipher_methods, every_algorithm_padding_and_length_equals_openssl_both_ways) {
  // A fixed seed makes a failing split repeatable. The generator is shared by the whole test, so
  // adding a row or a length changes the splits of the cases after it.
  std::mt19937 random(20240611);
  for (const algorithm_case& a : k_algorithms) {
    SCOPED_TRACE(a.openssl_name);
    const bytes value = pattern(a.key_length, 0x31);
    const bytes iv = a.iv ? pattern(a.block, 0x51) : bytes{};
    // One key handle serves every length and padding of the row, so each init must also start
    // afresh after a finished or refused operation.
    HANDLE key = set_key(a.id, value);
    ASSERT_NE(key, nullptr);
    const std::size_t b = a.block;
    // For a 16-byte block these are 0, 1, 15, 16, 17 and larger ones; 4095 and 100003 end on a
    // partial block, 4096 and the megabyte on a whole one.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, b - 1, b, b + 1, std::size_t{4095},
                                std::size_t{4096}, std::size_t{1} << 20, std::size_t{100003}}) {
      const bytes plain = pattern(n, static_cast<std::uint8_t>(n));
      for (const std::uint32_t padding : {0U, 1U}) {
        // The megabyte once per algorithm and way (with padding): it crosses the same pieces.
        if (n == std::size_t{1} << 20 && padding == 0) continue;
        SCOPED_TRACE("length " + std::to_string(n) + ", padding " + std::to_string(padding));
        // For example, 17 bytes unpadded are refused in SM4-CBC, as 17 % 16 is 1, but accepted in
        // SM4-CFB. Length 0 counts as whole blocks.
        const bool valid = padding == 1 || !a.block_mode || n % b == 0;
        for (const bool parts : {false, true}) {
          SCOPED_TRACE(parts ? "in parts" : "one-shot");
          ASSERT_EQ(status(encrypt_init(key, parameters(iv, padding))), static_cast<ULONG>(SAR_OK));
          bytes cipher;
          const ULONG encrypted = parts ? in_parts(key, true, plain, random, cipher)
                                        : at_once(key, true, plain, cipher);
          if (!valid) {
            // Without padding ECB and CBC cannot end on a partial block.
            EXPECT_EQ(encrypted, static_cast<ULONG>(SAR_INVALIDPARAMERR));
            continue;
          }
          ASSERT_EQ(encrypted, static_cast<ULONG>(SAR_OK));
          // Checked before decrypting, since a mistake made the same way in both directions would
          // still survive the round trip.
          ASSERT_EQ(cipher, oracle::run(a.openssl_name, true, value, iv, plain, padding == 1, b));
          ASSERT_EQ(status(decrypt_init(key, parameters(iv, padding))), static_cast<ULONG>(SAR_OK));
          bytes back;
          ASSERT_EQ(parts ? in_parts(key, false, cipher, random, back)
                          : at_once(key, false, cipher, back),
                    static_cast<ULONG>(SAR_OK));
          ASSERT_EQ(back, plain);
        }
      }
    }
    EXPECT_EQ(status(close_handle(key)), static_cast<ULONG>(SAR_OK));
  }
}

// In place: as a streaming caller does it, each result written where the input it came from
// began, with bytes held between the calls; and in one call.
TEST_P(skf_cipher_methods, in_place_results_equal_openssl) {
  const bytes value = pattern(16, 0x33);
  const bytes iv = pattern(16, 0x53);
  HANDLE key = set_key(SGD_SM4_CBC, value);
  const bytes plain = pattern(100000, 9);
  // The first four add up to 90040 and end off the 16-byte boundary each time, so bytes are held
  // between calls. The closing 0 is a placeholder: 9960 bytes remain of the plain text, 9976 of
  // the padded cipher text.
  const std::size_t pieces[] = {7, 40000, 33, 50000, 0};
  const auto run = [&](bool encrypting, const bytes& input) {
    bytes buffer = input;
    // Room for the padding block: 100000 is a multiple of 16, so padding adds a full 16 bytes.
    buffer.resize(input.size() + 16);
    std::size_t at = 0;
    std::size_t produced = 0;
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
      // The last piece takes whatever is left: a padded cipher text is a block longer.
      const std::size_t n = i + 1 < std::size(pieces) ? pieces[i] : input.size() - at;
      ULONG length = static_cast<ULONG>(buffer.size() - produced);
      BYTE* in = buffer.data() + at;
      // Output trails input by the bytes held back. After the first 7 bytes no block is complete,
      // so the second result starts at 0 while its input starts at 7.
      BYTE* out = buffer.data() + produced;
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
      // the buffer.
      EXPECT_EQ(status(encrypting ? encrypt_update(key, in, static_cast<ULONG>(n), out, &length)
                                  : decrypt_update(key, in, static_cast<ULONG>(n), out, &length)),
                static_cast<ULONG>(SAR_OK));
      at += n;
      produced += length;
    }
    ULONG length = static_cast<ULONG>(buffer.size() - produced);
    EXPECT_EQ(status(encrypting ? encrypt_final(key, buffer.data() + produced, &length)
                                : decrypt_final(key, buffer.data() + produced, &length)),
              static_cast<ULONG>(SAR_OK));
    buffer.resize(produced + length);
    return buffer;
  };
  for (const std::uint32_t padding : {0U, 1U}) {
    SCOPED_TRACE(padding);
    const bytes expected = oracle::run("SM4-CBC", true, value, iv, plain, padding == 1, 16);
    ASSERT_EQ(status(encrypt_init(key, parameters(iv, padding))), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(run(true, plain), expected);
    ASSERT_EQ(status(decrypt_init(key, parameters(iv, padding))), static_cast<ULONG>(SAR_OK));
    // Decryption starts from the OpenSSL cipher text, so a failed encryption above does not spoil
    // this check.
    EXPECT_EQ(run(false, expected), plain);
    // One call, the result over its own input: where it began, and a block further on, where
    // each piece's result lands on input not sent yet.
    for (const std::size_t ahead : {std::size_t{0}, std::size_t{16}}) {
      SCOPED_TRACE(ahead);
      bytes buffer = plain;
      buffer.resize(plain.size() + 32);
      // The room shrinks with the offset: 100032 or 100016 bytes, and the latter just fits the
      // padded result.
      ULONG length = static_cast<ULONG>(buffer.size() - ahead);
      ASSERT_EQ(status(encrypt_init(key, parameters(iv, padding))), static_cast<ULONG>(SAR_OK));
      ASSERT_EQ(status(encrypt(key, buffer.data(), static_cast<ULONG>(plain.size()),
                               buffer.data() + ahead, &length)),
                static_cast<ULONG>(SAR_OK));
      EXPECT_EQ(bytes(buffer.begin() + static_cast<std::ptrdiff_t>(ahead),
                      buffer.begin() + static_cast<std::ptrdiff_t>(ahead + length)),
                expected);
      // The same through one Update and the Final.
      buffer = plain;
      // The buffer is refilled first because the one-shot call has overwritten the plain text in
      // it.
      buffer.resize(plain.size() + 32);
      ASSERT_EQ(status(encrypt_init(key, parameters(iv, padding))), static_cast<ULONG>(SAR_OK));
      length = static_cast<ULONG>(buffer.size() - ahead);
      ASSERT_EQ(status(encrypt_update(key, buffer.data(), static_cast<ULONG>(plain.size()),
                                      buffer.data() + ahead, &length)),
                static_cast<ULONG>(SAR_OK));
      ULONG last = 32;
      // Final writes directly behind the Update's output, so both parts are compared as one run of
      // length + last bytes, however the library divides them.
      ASSERT_EQ(status(encrypt_final(key, buffer.data() + ahead + length, &last)),
                static_cast<ULONG>(SAR_OK));
      EXPECT_EQ(bytes(buffer.begin() + static_cast<std::ptrdiff_t>(ahead),
                      buffer.begin() + static_cast<std::ptrdiff_t>(ahead + length + last)),
                expected);
    }
  }
}

// Both tests run once per transfer way, and the names appear as a suffix of the test name, so one
// way can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(transfer, skf_cipher_methods, ::testing::Values(true, false),
                         [](const auto& name) { return name.param ? "bulk" : "commands"; });

}  // namespace
}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
#include "core/pin_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "core/sm4.h"

namespace zq5::vtoken {

// Derives a 16-byte SM4 key from a PIN and uses it to encrypt PIN blocks, open them again and
// compute a MAC. Callers run derive_pin_key first and hand its result to the other three
// functions, which keep no state between calls. Failures come back as nullopt, or as an empty
// vector from seal_pin_block. Buffers that held a PIN or padded data are wiped before their memory
// is released.
std::optional<pin_key> derive_pin_key(std::string_view pin) {
  // A 6-character PIN is hashed as 16 bytes, ten of them zero; a 20-character PIN is hashed whole,
  // not cut to 16.
  std::vector<std::uint8_t> input(std::max<std::size_t>(pin.size(), 16), 0);
  std::copy(pin.begin(), pin.end(), input.begin());
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) == 1;
  OPENSSL_cleanse(input.data(), input.size());
  if (!ok || length < 16) return std::nullopt;
  pin_key key{};
  std::copy_n(digest, key.size(), key.begin());
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

std::vector<std::uint8_t> seal_pin_block(const pin_key& key, std::span<const std::uint8_t> bytes) {
  // The length field has two bytes. Empty can only mean failure, as even zero bytes make a 16-byte
  // block.
  if (bytes.size() > 0xFFFF) return {};
  // 13 bytes fill one block exactly (2 + 13 + 1 = 16); 14 bytes need 32.
  std::vector<std::uint8_t> plain(pin_block_size(bytes.size()), 0);
  plain[0] = static_cast<std::uint8_t>(bytes.size());
  plain[1] = static_cast<std::uint8_t>(bytes.size() >> 8);
  std::copy(bytes.begin(), bytes.end(), plain.begin() + 2);
  plain[2 + bytes.size()] = 0x80;
  std::vector<std::uint8_t> out(plain.size());
  const bool ok = sm4_ecb_encrypt(key, plain, out);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return {};
  return out;
}

std::optional<std::vector<std::uint8_t>> open_pin_block(const pin_key& key,
                                                        std::span<const std::uint8_t> block) {
  if (block.empty() || block.size() % 16 != 0) return std::nullopt;
  std::vector<std::uint8_t> plain(block.size());
  if (!sm4_ecb_decrypt(key, block, plain)) return std::nullopt;
  const std::size_t n = plain[0] | static_cast<std::size_t>(plain[1]) << 8;
  std::optional<std::vector<std::uint8_t>> result;
  // The size test must come first: a wrong key can yield any n up to 65535, and only a matching
  // size keeps the reads at 2 + n inside plain.
  if (pin_block_size(n) == plain.size() && plain[2 + n] == 0x80 &&
      std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(3 + n), plain.end(),
                  [](std::uint8_t b) { return b == 0; }))
    result.emplace(plain.begin() + 2, plain.begin() + static_cast<std::ptrdiff_t>(2 + n));
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

std::optional<std::array<std::uint8_t, k_pin_mac_size>> pin_mac(
    const pin_key& key, std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> data) {
  // Method 2 padding: 0x80, then zeros to a multiple of 16; a whole block of it when the data
  // already ends on a block boundary.
  std::vector<std::uint8_t> padded(data.begin(), data.end());
  padded.push_back(0x80);
  padded.resize((padded.size() + 15) / 16 * 16, 0);
  std::array<std::uint8_t, 16> state{};
  std::copy(iv.begin(), iv.end(), state.begin());
  bool ok = true;
  for (std::size_t at = 0; ok && at < padded.size(); at += 16) {
    // CBC chaining by hand: the previous ciphertext, or iv at the start, is mixed into each block
    // before it is encrypted in place.
    for (std::size_t i = 0; i < 16; ++i) state[i] ^= padded[at + i];
    ok = sm4_ecb_encrypt(key, state, state);
  }
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!ok) return std::nullopt;
  std::array<std::uint8_t, k_pin_mac_size> mac{};
  std::copy_n(state.begin(), mac.size(), mac.begin());
  return mac;
}

}  // namespace zq5::vtoken

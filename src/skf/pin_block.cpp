// SPDX-License-Identifier: Apache-2.0
#include "skf/pin_block.h"

#include <mbedtls/sha1.h>

#include <algorithm>

#include "crypto/sm4.h"

namespace zq5::skf {

std::optional<pin_key> pin_key::derive(std::string_view pin) {
  if (pin.size() > k_max_pin_length) return std::nullopt;
  // The zeros are part of what is hashed: "1234" goes in as 16 bytes, four characters and twelve
  // zeros.
  std::array<std::uint8_t, k_max_pin_length> text{};
  std::copy(pin.begin(), pin.end(), text.begin());
  std::array<std::uint8_t, 20> digest{};
  pin_key key;
  if (mbedtls_sha1_ret(text.data(), text.size(), digest.data()) == 0) {
    std::copy_n(digest.begin(), key.key_.size(), key.key_.begin());
  }
  memory::wipe(text.data(), text.size());
  memory::wipe(digest.data(), digest.size());
  // The optional receives a copy, as the class has no move constructor; the local key is then
  // wiped by its destructor.
  return key;
}

pin_key::~pin_key() {
  memory::wipe(key_.data(), key_.size());
}

memory::wiped_bytes pin_block(std::span<const std::uint8_t> bytes, const pin_key& key) {
  const std::size_t n = bytes.size();
  // Room for the 2 length bytes, the data and at least the 0x80: 13 bytes fill one block exactly
  // (2 + 13 + 1 = 16), while 14 need 17 and get 32.
  memory::wiped_bytes block(((n + 2) / crypto::sm4_block_size + 1) * crypto::sm4_block_size, 0);
  // The length goes low byte first, unlike the numbers elsewhere in command data.
  block[0] = static_cast<std::uint8_t>(n);
  block[1] = static_cast<std::uint8_t>(n >> 8);
  std::copy(bytes.begin(), bytes.end(), block.begin() + 2);
  block[2 + n] = 0x80;
  // Encrypted in place, so the block no longer holds the plain bytes when it is returned.
  crypto::sm4_encrypt_ecb(key.bytes(), block, block.size());
  return block;
}

std::array<std::uint8_t, k_pin_mac_size> pin_mac(
    const pin_key& key, std::span<const std::uint8_t, k_challenge_size> challenge,
    std::string_view new_pin) {
  std::array<std::uint8_t, crypto::sm4_block_size> initial{};
  std::copy(challenge.begin(), challenge.end(), initial.begin());
  std::array<std::uint8_t, k_pin_mac_size> mac{};
  const auto* text = reinterpret_cast<const std::uint8_t*>(new_pin.data());
  crypto::sm4_cbc_mac(key.bytes(), initial, std::span(text, new_pin.size()), mac);
  return mac;
}

}  // namespace zq5::skf

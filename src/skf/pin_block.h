// SPDX-License-Identifier: Apache-2.0
// The host's half of the PIN commands: the key derived from a PIN text, the encrypted PIN block
// and the PIN MAC. A PIN never travels in the clear: a verification proves it by encrypting the
// token's challenge, a change or unblock sends the new PIN encrypted and MACed under the key of
// the PIN that authorises it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "memory/wiping_allocator.h"

namespace zq5::skf {

// The longest PIN text: the token stores 16 characters, and for longer texts the key rules of
// verification and of change part ways.
inline constexpr std::size_t k_max_pin_length = 16;
inline constexpr std::size_t k_challenge_size = 8;
inline constexpr std::size_t k_pin_mac_size = 4;

// The first 16 bytes of SHA-1 over the PIN's characters zero-padded to 16 bytes. Wiped when it
// goes out of scope.
class pin_key {
 public:
  // None for a text longer than k_max_pin_length.
  static std::optional<pin_key> derive(std::string_view pin);
  pin_key(const pin_key& other) = default;
  pin_key& operator=(const pin_key&) = delete;
  ~pin_key();

  std::span<const std::uint8_t, 16> bytes() const { return key_; }

 private:
  pin_key() = default;
  std::array<std::uint8_t, 16> key_{};
};

// n (2 bytes, low byte first), the n bytes, 0x80, zeros to ((n + 2) / 16 + 1) * 16 bytes; all
// SM4-ECB encrypted under the key.
memory::wiped_bytes pin_block(std::span<const std::uint8_t> bytes, const pin_key& key);

// SM4 CBC-MAC under the key, initial value the challenge and 8 zero bytes, over the new PIN's
// characters with ISO/IEC 9797-1 padding 2; the first 4 bytes of the last block.
std::array<std::uint8_t, k_pin_mac_size> pin_mac(
    const pin_key& key, std::span<const std::uint8_t, k_challenge_size> challenge,
    std::string_view new_pin);

}  // namespace zq5::skf

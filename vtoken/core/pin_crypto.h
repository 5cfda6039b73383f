// SPDX-License-Identifier: Apache-2.0
// The token's side of the PIN cryptograms: the key derived from a PIN, the SM4-encrypted PIN
// block (2-byte length low byte first, the bytes, 0x80, zeros to a whole number of blocks) and
// the 4-byte SM4 CBC-MAC over a new PIN (ISO/IEC 9797-1 algorithm 1, padding method 2).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zq5::vtoken {

using pin_key = std::array<std::uint8_t, 16>;

inline constexpr std::size_t k_pin_max_length = 16;  // the PIN fields of an application record
inline constexpr std::size_t k_pin_mac_size = 4;

// The first 16 bytes of SHA-1 over the PIN's characters followed by zero bytes up to at least
// 16 bytes. For a PIN of at most 16 characters (all a token keeps) hosts derive the same key
// for verifying, changing and unblocking. nullopt only when the digest fails.
std::optional<pin_key> derive_pin_key(std::string_view pin);

// Length of the block for n bytes: room for the 2-byte length, the bytes and the 0x80 byte.
constexpr std::size_t pin_block_size(std::size_t n) {
  return ((n + 2) / 16 + 1) * 16;
}

// The encrypted block of `bytes` under key; empty on a cipher failure.
std::vector<std::uint8_t> seal_pin_block(const pin_key& key, std::span<const std::uint8_t> bytes);

// Decrypts a block and returns the bytes it carries, or nullopt when the block's size, length
// field, 0x80 marker or zero padding is not exactly what seal_pin_block makes: under a wrong key
// that is what a block looks like.
std::optional<std::vector<std::uint8_t>> open_pin_block(const pin_key& key,
                                                        std::span<const std::uint8_t> block);

// The MAC over data with the initial value iv; nullopt on a cipher failure.
std::optional<std::array<std::uint8_t, k_pin_mac_size>> pin_mac(
    const pin_key& key, std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> data);

}  // namespace zq5::vtoken

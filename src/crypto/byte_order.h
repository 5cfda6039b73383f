// SPDX-License-Identifier: Apache-2.0
// Byte-order helpers, the library's only ones: every big-endian field of command data and answers,
// and every little-endian field of records and vendor command blocks, passes through these.
// Arguments are always (value, destination) for writers and (source) for readers.
#ifndef ZQ5_CRYPTO_BYTE_ORDER_H
#define ZQ5_CRYPTO_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>

namespace zq5::crypto {

// Reverses the first n bytes in place; the middle byte of an odd length stays put. On a 2- or
// 4-byte field this converts between host order and big-endian in either direction.
constexpr void reverse_bytes(std::uint8_t* buffer, std::size_t n) {
  for (std::size_t i = 0; i < n / 2; ++i) {
    const std::uint8_t t = buffer[i];
    buffer[i] = buffer[n - 1 - i];
    buffer[n - 1 - i] = t;
  }
}

// Writes the low 16 bits of value as 2 big-endian bytes.
constexpr void put_be16(std::uint32_t value, std::uint8_t* destination) {
  destination[0] = static_cast<std::uint8_t>(value >> 8);
  destination[1] = static_cast<std::uint8_t>(value);
}

constexpr void put_be32(std::uint32_t value, std::uint8_t* destination) {
  destination[0] = static_cast<std::uint8_t>(value >> 24);
  destination[1] = static_cast<std::uint8_t>(value >> 16);
  destination[2] = static_cast<std::uint8_t>(value >> 8);
  destination[3] = static_cast<std::uint8_t>(value);
}

// Writes value as 4 bytes in host order (little-endian on every platform we build for), the
// form of the external-key records that the token takes as they lie in memory.
constexpr void put_le32(std::uint32_t value, std::uint8_t* destination) {
  destination[0] = static_cast<std::uint8_t>(value);
  destination[1] = static_cast<std::uint8_t>(value >> 8);
  destination[2] = static_cast<std::uint8_t>(value >> 16);
  destination[3] = static_cast<std::uint8_t>(value >> 24);
}

// Writes the low 16 bits of value as 2 bytes, low byte first.
constexpr void put_le16(std::uint32_t value, std::uint8_t* destination) {
  destination[0] = static_cast<std::uint8_t>(value);
  destination[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr std::uint16_t get_be16(const std::uint8_t* source) {
  return static_cast<std::uint16_t>((source[0] << 8) | source[1]);
}

constexpr std::uint32_t get_be32(const std::uint8_t* source) {
  return (std::uint32_t{source[0]} << 24) | (std::uint32_t{source[1]} << 16) |
         (std::uint32_t{source[2]} << 8) | std::uint32_t{source[3]};
}

constexpr std::uint16_t get_le16(const std::uint8_t* source) {
  return static_cast<std::uint16_t>(source[0] | (source[1] << 8));
}

constexpr std::uint32_t get_le32(const std::uint8_t* source) {
  return (std::uint32_t{source[3]} << 24) | (std::uint32_t{source[2]} << 16) |
         (std::uint32_t{source[1]} << 8) | std::uint32_t{source[0]};
}

// The value with the order of its low 2 bytes reversed.
constexpr std::uint16_t swap16(std::uint16_t value) {
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

constexpr std::uint32_t swap32(std::uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}

}  // namespace zq5::crypto

#endif  // ZQ5_CRYPTO_BYTE_ORDER_H

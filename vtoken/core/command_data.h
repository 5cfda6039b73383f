// SPDX-License-Identifier: Apache-2.0
// Readers and writers for the numbers and texts inside command data and answers. Every reader
// takes a span the caller has checked to be long enough.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zq5::vtoken {

inline std::uint16_t get_be16(std::span<const std::uint8_t> p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::uint32_t get_be32(std::span<const std::uint8_t> p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Access rights and the create-file rights travel low byte first.
inline std::uint32_t get_le32(std::span<const std::uint8_t> p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A zero-padded text field: its characters up to the first zero byte (all of them if none).
inline std::string field_text(std::span<const std::uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return {field.begin(), end};
}

// A name given as the whole command data (or a length-prefixed part of it): 1 to 32 bytes
// without a zero byte; anything else names nothing a record can hold.
inline bool valid_name(std::span<const std::uint8_t> name) {
  return !name.empty() && name.size() <= 32 &&
         std::find(name.begin(), name.end(), std::uint8_t{0}) == name.end();
}

// The access-rights values of GM/T 0016: nobody, administrator, user, either, anyone.
inline bool valid_rights(std::uint32_t rights) {
  return rights == 0x00 || rights == 0x01 || rights == 0x10 || rights == 0x11 || rights == 0xFF;
}

}  // namespace zq5::vtoken

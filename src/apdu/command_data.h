// SPDX-License-Identifier: Apache-2.0
// Assembling command data in wiped storage: it may hold PIN blocks, MACs or a user's file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "memory/wiping_allocator.h"

namespace zq5::apdu {

inline void append_be16(memory::wiped_bytes& data, std::uint32_t value) {
  data.push_back(static_cast<std::uint8_t>(value >> 8));
  data.push_back(static_cast<std::uint8_t>(value));
}

inline void append(memory::wiped_bytes& data, std::span<const std::uint8_t> bytes) {
  memory::append_bytes(data, bytes.data(), bytes.size());
}

inline void append(memory::wiped_bytes& data, std::string_view text) {
  memory::append_bytes(data, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Data that starts with the 2-byte application identifier, with room for `more` bytes.
inline memory::wiped_bytes application_data(std::uint16_t application, std::size_t more) {
  memory::wiped_bytes data;
  data.reserve(2 + more);
  append_be16(data, application);
  return data;
}

}  // namespace zq5::apdu

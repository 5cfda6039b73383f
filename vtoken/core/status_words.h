// SPDX-License-Identifier: Apache-2.0
// Status words the virtual token's card OS answers with.
#pragma once

#include <cstdint>

namespace zq5::vtoken::sw {

inline constexpr std::uint16_t ok = 0x9000;
inline constexpr std::uint16_t memory_failure = 0x6581;
inline constexpr std::uint16_t wrong_length = 0x6700;
inline constexpr std::uint16_t chaining_not_supported = 0x6884;
inline constexpr std::uint16_t security_not_satisfied = 0x6982;
inline constexpr std::uint16_t auth_blocked = 0x6983;  // device key or PIN
inline constexpr std::uint16_t conditions_not_satisfied = 0x6985;
inline constexpr std::uint16_t wrong_data = 0x6A80;
inline constexpr std::uint16_t function_not_supported = 0x6A81;  // an algorithm it does not have
inline constexpr std::uint16_t not_enough_memory = 0x6A84;
inline constexpr std::uint16_t wrong_p1p2 = 0x6A86;
inline constexpr std::uint16_t application_not_found = 0x6A88;
inline constexpr std::uint16_t application_exists = 0x6A89;
inline constexpr std::uint16_t key_not_found = 0x6A8C;
inline constexpr std::uint16_t file_exists = 0x6A92;
inline constexpr std::uint16_t file_not_found = 0x6A93;
inline constexpr std::uint16_t certificate_not_found = 0x6A96;
inline constexpr std::uint16_t more_entries = 0x6A9E;  // a list page with more to follow
inline constexpr std::uint16_t offset_outside = 0x6B00;
inline constexpr std::uint16_t ins_not_supported = 0x6D00;
inline constexpr std::uint16_t cla_not_supported = 0x6E00;
inline constexpr std::uint16_t no_diagnosis = 0x6F00;

// A wrong cryptogram or PIN: the low nibble carries the tries left.
constexpr std::uint16_t tries_left(unsigned n) {
  return static_cast<std::uint16_t>(0x63C0 | (n > 15 ? 15 : n));
}

}  // namespace zq5::vtoken::sw

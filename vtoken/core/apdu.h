// SPDX-License-Identifier: Apache-2.0
// A command APDU as the card OS receives it: header, command data and expected answer length.
#pragma once

#include <cstdint>
#include <span>

namespace zq5::vtoken {

inline constexpr std::uint8_t k_cla_chain = 0x10;

struct command_apdu {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::span<const std::uint8_t> data;  // points into the bytes given to parse_apdu
  bool has_le = false;                 // case 2 or 4
  std::uint32_t ne = 0;                // expected length; an Le field of 0 means 256 or 65536
  bool extended = false;

  bool chained() const { return (cla & k_cla_chain) != 0; }
  std::uint16_t p1p2() const { return static_cast<std::uint16_t>(p1 << 8 | p2); }
};

// Splits the bytes by the ISO/IEC 7816-4 case encodings (short and extended). Extended forms
// begin with a zero byte after the header: 2E is 00 Le(2), 3E is 00 Lc(2) data, 4E is
// 00 Lc(2) data Le(2). Returns 0x9000, or 0x6700 when the lengths do not add up.
std::uint16_t parse_apdu(std::span<const std::uint8_t> bytes, command_apdu& out);

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
#include "utf8.h"

#include <cstdint>

namespace zq5::cli {

// Decodes one sequence at a time and refuses malformed ones; utf8_characters steps through a text
// with it and gives up at the first 0. The lead byte sets the length and the first bits, and each
// continuation byte adds six: C3 A9 gives 3 << 6 | 0x29 = U+00E9.
std::size_t utf8_sequence(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    code = b0 & 0x1FU;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    code = b0 & 0x0FU;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    code = b0 & 0x07U;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0U) != 0x80U) return 0;
    code = code << 6 | (b & 0x3FU);
  }
  static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // smallest is indexed by length, which catches overlong forms: E0 80 80 decodes to 0, below
  // 0x800.
  if (code < smallest[n] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return n;
}

std::optional<std::size_t> utf8_characters(std::string_view text) {
  std::size_t count = 0;
  // count goes up once per sequence, while i moves by its bytes.
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t n = utf8_sequence(text.substr(i));
    if (n == 0) return std::nullopt;
    i += n;
  }
  return count;
}

}  // namespace zq5::cli

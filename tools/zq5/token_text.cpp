// SPDX-License-Identifier: Apache-2.0
#include "token_text.h"

#include <fmt/format.h>

#include <cstring>

namespace zq5::cli {

// Converts between token bytes and text: information fields for display, and hex in both
// directions. field_text never reads past size, so a field filled to its end needs no zero byte.
// With for_terminal, a line feed in a field becomes the four characters \x0a.
std::string field_text(const char* field, std::size_t size, bool for_terminal) {
  const std::size_t length = strnlen(field, size);
  // The first byte alone decides that a field is erased.
  if (length != 0 && static_cast<unsigned char>(field[0]) == 0xFF) return {};
  if (!for_terminal) return {field, length};
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    // Shown, not cut at and not sent to the terminal as they are.
    if (c < 0x20 || c == 0x7F) {
      text += fmt::format("\\x{:02x}", c);
    } else {
      text += field[i];
    }
  }
  return text;
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // The first digit of a byte while its second is awaited, or -1 between bytes. Separators leave
  // it alone, so "8 0" gives the byte 80 just as "80" does.
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':' || c == '\t') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left over means an odd number of them, as in "805". Empty text passes and gives no
  // bytes, so callers check the length themselves.
  if (high >= 0) return std::nullopt;
  return bytes;
}

}  // namespace zq5::cli

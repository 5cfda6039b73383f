// SPDX-License-Identifier: Apache-2.0
#include "token_text.h"

#include <fmt/format.h>

#include <cstring>

#include "utf8.h"

namespace zq5::cli {

std::string terminal_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_sequence(text.substr(i));
    // U+0080..U+009F are C2 80..C2 9F: C1 controls (CSI is U+009B) for a UTF-8 terminal.
    const bool control = n == 0 || (n == 1 && (c < 0x20 || c == 0x7F)) ||
                         (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    const std::size_t length = n == 0 ? 1 : n;
    if (control) {
      for (std::size_t k = 0; k < length; ++k) {
        shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
    } else {
      shown.append(text.substr(i, length));
    }
    i += length;
  }
  return shown;
}

std::string field_text(const char* field, std::size_t size, bool for_terminal) {
  const std::size_t length = strnlen(field, size);
  if (length != 0 && static_cast<unsigned char>(field[0]) == 0xFF) return {};
  if (!for_terminal) return {field, length};
  return terminal_text({field, length});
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

// SPDX-License-Identifier: Apache-2.0
// Texts of the zq5 fat commands: code page 437 and UTF-8, listing columns, times, sizes.
#include <fmt/core.h>

#include <charconv>
#include <limits>
#include <string>

#include "fat_cli.h"
#include "securedisk/fat_names.h"

namespace zq5::cli::fat {

// Converts names between UTF-8 and the volume's code page 437, and formats or parses the numbers
// and times the commands use. The append functions add to the caller's string, and the ISO time is
// the listing's date and time with one character replaced. Conversion to code page 437 and size
// parsing report bad input by returning false.
bool utf8_to_cp437(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      // Stray continuation bytes and the leads of four-byte sequences end here; code page 437 has
      // no character that needs more than three bytes.
      return false;
    }
    if (i + len > in.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    const std::uint8_t b = sd::unicode_to_cp437(static_cast<std::uint16_t>(cp));
    if (b == 0 || cp > 0xFFFF) return false;
    out += static_cast<char>(b);
  }
  return true;
}

std::string cp437_to_utf8(const char* in) {
  std::string out;
  for (; *in; ++in) {
    const std::uint16_t u = sd::cp437_to_unicode(static_cast<std::uint8_t>(*in));
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// The listing formats two numbers per entry by hand: through fmt they cost half the time of a
// 1000-entry ls.
void append_number(std::string& out, std::uint64_t v, std::size_t width, char pad) {
  // The largest 64-bit value has 20 digits. They are stored lowest first and written out
  // backwards; a number wider than width is printed whole.
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (n < width) out.append(width - n, pad);
  while (n > 0) out += digits[--n];
}

void append_when(std::string& out, std::uint16_t date, std::uint16_t time) {
  // The top 7 bits count years from 1980, then come 4 bits of month and 5 of day: 0x5821 holds 44,
  // 1 and 1, which is 2024-01-01.
  append_number(out, 1980u + (date >> 9), 4, '0');
  out += '-';
  append_number(out, (date >> 5) & 15u, 2, '0');
  out += '-';
  append_number(out, date & 31u, 2, '0');
  out += ' ';
  append_number(out, time >> 11, 2, '0');
  out += ':';
  append_number(out, (time >> 5) & 63u, 2, '0');
  out += ':';
  // FAT keeps seconds in units of two.
  append_number(out, std::uint64_t{time & 31u} * 2, 2, '0');
}

std::optional<std::string> iso_time(std::uint16_t date, std::uint16_t time) {
  // A month or day of zero is no calendar date, as in a date field left at zero.
  if (((date >> 5) & 15u) == 0 || (date & 31u) == 0) return std::nullopt;
  std::string out;
  append_when(out, date, time);
  // The year takes four digits (1980 to 2107), so index 10 is the blank before the time.
  out[10] = 'T';
  return out;
}

bool parse_size(const std::string& text, std::uint64_t& bytes) {
  std::uint64_t v = 0;
  const char* const end = text.data() + text.size();
  const auto [rest, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || rest == text.data()) return false;
  const std::string unit(rest, end);
  unsigned shift = 0;
  if (unit == "K" || unit == "k") {
    shift = 10;
  } else if (unit == "M" || unit == "m") {
    shift = 20;
  } else if (unit == "G" || unit == "g") {
    shift = 30;
  } else if (unit == "T" || unit == "t") {
    shift = 40;
  } else if (!unit.empty()) {
    return false;
  }
  // Checked before shifting, which would drop high bits silently: 64K gives 65536, while 16777216T
  // would be 2 to the 64th and is refused.
  if (v > (std::numeric_limits<std::uint64_t>::max() >> shift)) return false;
  bytes = v << shift;
  return true;
}

}  // namespace zq5::cli::fat

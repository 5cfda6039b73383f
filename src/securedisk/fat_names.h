// SPDX-License-Identifier: Apache-2.0
// FAT names: code page 437, the character rules, short (8.3) names made from long names,
// numeric-tail aliases and the long-name entry format.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "securedisk/fat_engine.h"

namespace zq5::securedisk {

// UTF-16 unit of a code page 437 byte; 0 for bytes below 0x20 (never part of a name).
std::uint16_t cp437_to_unicode(std::uint8_t c);
// Code page 437 byte of a UTF-16 unit, or 0 when the code page has no such character.
std::uint8_t unicode_to_cp437(std::uint16_t u);
// Upper case of a code page 437 byte, through the code page's table above 0x7F.
std::uint8_t cp437_upper(std::uint8_t c);
// Case folding used to compare long names.
std::uint16_t unicode_upper(std::uint16_t u);
// The long-name checksum of an 11-byte short name (rotate right, add).
std::uint8_t short_name_checksum(const std::uint8_t* name11);

using short_name = std::array<std::uint8_t, 11>;  // as stored: base, blank padded, extension

// One path component made ready for a directory entry.
struct entry_name {
  std::u16string long_name;     // the name as given, trailing dots and spaces removed
  short_name base{};            // the 8.3 form (upper case; a leading 0xE5 stored as 0x05)
  std::uint8_t case_flags = 0;  // lower-case flags when no long-name set is needed
  bool needs_long = false;      // the name does not fit 8.3 exactly: a long-name set is written
  bool needs_tail = false;      // characters were lost: the alias takes a numeric tail
  bool dot = false;             // "."
  bool dot_dot = false;         // ".."
};

// Parses one component (no separators): fat_invalid_name for an empty name, one longer than
// 255 characters, a character that code page 437 cannot carry, or one of "*:<>?| and 0x7F.
fat_result parse_name(std::string_view component, entry_name& out);

// The key under which a directory indexes a name: case folded UTF-16.
std::u16string fold_name(std::u16string_view name);
// The key of a short entry's name as a listing shows it, e.g. "README.TXT".
std::u16string short_name_text(const short_name& name, std::uint8_t case_flags);
// The short name as a listing shows it, in code page 437 ("README.TXT"; lower-case flags
// applied); at most 12 characters.
std::string short_name_display(const short_name& name, std::uint8_t case_flags);

// The alias of try `attempt` (1, 2, ...) for a name that needs a tail. Tries 1 to 5 take the
// tail ~n; 6 to 99 a tail of the hexadecimal digits of a 16-bit hash of the long name seeded
// with n; from 100 on, decimal tails ~100, ~101, ... so that a free alias is always found
// while one exists. The base is cut so that base and tail fit in 8 characters.
short_name alias_for(const entry_name& name, std::uint32_t attempt);

// Fills one long-name entry (32 bytes) of the set for `name`: `order` counts from 1 at the
// entry next to the short entry; `last` flags the first one stored.
void fill_long_entry(std::uint8_t* entry, std::u16string_view name, std::uint32_t order, bool last,
                     std::uint8_t checksum);
// The number of long-name entries the name takes.
std::uint32_t long_entry_count(std::u16string_view name);
// Copies the 13 units of a long-name entry into units[(order - 1) * 13 ...]; false when the
// entry is malformed (order 0 or above 20).
bool take_long_entry(const std::uint8_t* entry, std::array<std::uint16_t, 260>& units);

// UTF-16 to code page 437 text for listings: false when a unit has no code page character.
bool long_name_to_cp437(std::u16string_view name, char* out, std::size_t out_size);

}  // namespace zq5::securedisk

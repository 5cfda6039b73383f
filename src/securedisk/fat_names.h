// SPDX-License-Identifier: Apache-2.0
// Code page 437 and the character rules of FAT names (long names are UTF-16 on disk).
#pragma once

#include <cstdint>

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

}  // namespace zq5::securedisk

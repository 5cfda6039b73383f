// SPDX-License-Identifier: Apache-2.0
// Texts and bytes of token commands: fields of the device information, names, hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq5::cli {

// A text for a terminal: well-formed UTF-8 stays as it is; control characters (C0 with CR, LF
// and ESC, DEL, C1) and bytes that are not part of UTF-8 show as \xNN, one per byte. A name or
// label from a token then cannot move the cursor, rewrite a line or start an escape sequence.
std::string terminal_text(std::string_view text);

// A text field of the device information: up to its first zero byte; a field erased to 0xFF
// holds no text. For a terminal it is shown as terminal_text; JSON gets the bytes as they are
// and escapes them itself.
std::string field_text(const char* field, std::size_t size, bool for_terminal);

std::string hex(const std::uint8_t* bytes, std::size_t length);
// Hex digits, with spaces, tabs or colons between bytes allowed; nullopt when malformed.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace zq5::cli

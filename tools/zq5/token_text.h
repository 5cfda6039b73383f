// SPDX-License-Identifier: Apache-2.0
// Texts and bytes of token commands: fields of the device information, hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq5::cli {

// A text field of the device information: up to its first zero byte; a field erased to 0xFF
// holds no text. For a terminal, control bytes show as \xNN; JSON gets the bytes as they are
// and escapes them itself.
std::string field_text(const char* field, std::size_t size, bool for_terminal);

std::string hex(const std::uint8_t* bytes, std::size_t length);
// Hex digits, with spaces, tabs or colons between bytes allowed; nullopt when malformed.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace zq5::cli

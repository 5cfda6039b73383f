// SPDX-License-Identifier: Apache-2.0
// Well-formed UTF-8, as the tool checks it in texts from the command line and from tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zq5::cli {

// Length of the well-formed UTF-8 sequence at the start of text (1 for ASCII), or 0: overlong
// forms, surrogates, values past U+10FFFF and cut sequences are not text.
std::size_t utf8_sequence(std::string_view text);

// Characters of the text, or nullopt when it is not well-formed UTF-8.
std::optional<std::size_t> utf8_characters(std::string_view text);

}  // namespace zq5::cli

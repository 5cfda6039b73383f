// SPDX-License-Identifier: Apache-2.0
// The single-file state of earlier token versions ("token.state"), read once to migrate it into
// the database, and written by tests that build such a directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/store.h"

namespace zq5::vtoken {

// Magic, version, tagged fields, SHA-256 of everything before it. Unknown tags are skipped so
// that older tokens load newer state. decode_content reports why a blob is refused.
std::vector<std::uint8_t> encode_content(const token_content& content);
bool decode_content(std::span<const std::uint8_t> bytes, token_content& out, std::string* error);

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// PEM armour (RFC 7468) of the DER objects the tool reads and writes: keys and certificates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq5::cli {

// PEM armour of one DER object with its label ("PUBLIC KEY"); the body back, or nullopt when the
// text has no such block or its base64 does not read.
std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der);
std::optional<std::vector<std::uint8_t>> pem_decode(std::string_view label, std::string_view text);

}  // namespace zq5::cli

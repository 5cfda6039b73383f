// SPDX-License-Identifier: Apache-2.0
// The few DER pieces zq5 key writes and reads itself (public keys, signatures, ciphertexts):
// short and two-byte lengths only, which every object of these key sizes fits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zq5::cli::der {

using bytes = std::vector<std::uint8_t>;

void put_length(bytes& out, std::size_t n);
// Tag, length and value.
void put_item(bytes& out, std::uint8_t tag, std::span<const std::uint8_t> value);
// An unsigned big-endian number as an INTEGER: no leading zeros but one before a high bit.
void put_integer(bytes& out, std::span<const std::uint8_t> value);
// One item of `tag` at `at`, whose value must lie inside `in`; advances `at` past it.
bool read_item(std::span<const std::uint8_t> in, std::size_t& at, std::uint8_t tag,
               std::span<const std::uint8_t>& value);
// A non-negative INTEGER's value without its leading zeros; empty when negative or empty.
std::span<const std::uint8_t> unsigned_value(std::span<const std::uint8_t> value);

}  // namespace zq5::cli::der

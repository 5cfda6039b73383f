// SPDX-License-Identifier: Apache-2.0
// The hex trace of zq5-vtoken: one line per command APDU ("> ") and per answer ("< "), with the
// command data and answer data that carry key material or a PIN block masked. Which commands
// those are is the token's command table's (key_material_of in core/command_forms.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zq5::vtoken {

struct byte_range {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The part of a command APDU that a trace must not show: the command data of a command whose
// data is secret, or everything after the header when its lengths do not parse. Empty for any
// other command.
byte_range secret_part(std::span<const std::uint8_t> apdu);

// The part of the answer to `apdu` that a trace must not show: the answer data (the status word
// stays visible) of a command whose answer is secret. Empty for any other command.
byte_range secret_answer_part(std::span<const std::uint8_t> apdu,
                              std::span<const std::uint8_t> answer);

// "<prefix> HEX\n", each byte of `masked` written as "**" so that the length still shows.
std::string trace_line(char prefix, std::span<const std::uint8_t> bytes, byte_range masked = {});

}  // namespace zq5::vtoken

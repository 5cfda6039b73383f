// SPDX-License-Identifier: Apache-2.0
// The hex trace of zq5-vtoken: one line per command APDU ("> ") and per answer ("< "), with the
// command data that carries key material or a PIN block masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zq5::vtoken {

// A command whose data is secret, by class byte (its chaining bit ignored) and instruction.
// Key imports join this table as the card OS learns them.
struct secret_command {
  std::uint8_t cla;
  std::uint8_t ins;
  const char* name;
};
std::span<const secret_command> secret_commands();

struct byte_range {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The part of a command APDU that a trace must not show: the command data of a secret command,
// or everything after the header when its lengths do not parse. Empty for any other command.
byte_range secret_part(std::span<const std::uint8_t> apdu);

// "<prefix> HEX\n", each byte of `masked` written as "**" so that the length still shows.
std::string trace_line(char prefix, std::span<const std::uint8_t> bytes, byte_range masked = {});

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// Command-line options of zq5-vtoken.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zq5::vtoken {

struct server_options {
  std::string dir;     // virtual token directory
  std::string serial;  // always set: given or generated
  bool serial_given = false;
  std::optional<std::string> state_dir;  // none: memory-only
  std::optional<std::string> label;
  std::optional<std::string> oem_label;
  std::uint8_t hw_major = 2;
  std::uint8_t hw_minor = 0;
  std::uint16_t max_buffer = 2048;
  std::uint32_t max_transfer = 32768;
  std::optional<std::array<std::uint8_t, 16>> devauth_key;
  bool trace = false;
  std::string trace_file;         // empty: standard error
  std::uint64_t drop_answer = 0;  // 0: off; otherwise the number of the command APDU
  std::uint64_t corrupt_answer = 0;
  std::uint64_t vanish_after = 0;
  std::uint32_t delay_ms = 0;
};

// Fills `out` from the command line. Returns -1 to go on, or the exit status when the
// program should stop (help shown: 0; bad options: 2, with a message on standard error).
int parse_options(int argc, char** argv, server_options& out);

// Letters, digits, '-' and '_', 1 to 32 characters: the serial number names the socket file.
bool valid_serial(const std::string& serial);

}  // namespace zq5::vtoken

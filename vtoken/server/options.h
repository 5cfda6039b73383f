// SPDX-License-Identifier: Apache-2.0
// Command-line options of zq5-vtoken.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zq5::vtoken {

// Where the device-authentication key of a new token came from.
enum class key_source { none, command_line, environment, file };

struct server_options {
  std::string dir;  // virtual token directory
  // Neither --dir nor ZQ5_VTOKEN_DIR gave it: the token may choose again if the per-user
  // directory is taken between the choice and its creation.
  bool dir_defaulted = false;
  std::string dir_notice;  // why the default went to the fallback under the home directory
  std::string serial;      // always set: given or generated
  bool serial_given = false;
  std::optional<std::string> state_dir;  // none: memory-only
  std::optional<std::string> label;
  std::optional<std::string> oem_label;
  std::uint8_t hw_major = 2;
  std::uint8_t hw_minor = 0;
  // Below 1.82 the token cannot compute the SM2 identity digest: hosts compute its input.
  std::uint8_t fw_major = 2;
  std::uint8_t fw_minor = 0;
  std::uint16_t max_buffer = 2048;
  std::uint32_t max_transfer = 32768;
  std::uint16_t list_page = 16;  // names per page of the application and file lists
  bool rsa_key_pool = false;     // RSA key pairs from the built-in test pool
  std::optional<std::array<std::uint8_t, 16>> devauth_key;
  key_source devauth_key_source = key_source::none;
  bool trace = false;
  std::string trace_file;         // empty: standard error
  bool trace_secrets = false;     // key material and PIN blocks unmasked (trace file only)
  std::uint64_t drop_answer = 0;  // 0: off; otherwise the number of the command APDU
  std::uint64_t corrupt_answer = 0;
  std::uint64_t vanish_after = 0;
  std::uint32_t delay_ms = 0;
  // Plugging, as a hot-plugged token shows it: unplugged (socket and .info withdrawn, hosts
  // cut off, the process kept) unplug_after_ms after it is ready, plugged in again
  // replug_after_ms later, and so on while both are set. 0: off.
  std::uint32_t unplug_after_ms = 0;
  std::uint32_t replug_after_ms = 0;
};

inline constexpr const char* k_dir_variable = "ZQ5_VTOKEN_DIR";
inline constexpr const char* k_key_variable = "ZQ5_VTOKEN_DEVAUTH_KEY";

// Fills `out` from the command line and the environment. Returns -1 to go on, or the exit
// status when the program should stop (help shown: 0; bad options: 2, with a message on
// standard error). A key given with --devauth-key is overwritten in argv once read, which
// shortens but does not close the time other users can see it there; a warning says so.
int parse_options(int argc, char** argv, server_options& out);

// Reads a device-authentication key (32 hex digits, surrounding white space allowed) from a
// regular file that group and others can neither read nor write.
bool read_key_file(const std::string& path, std::array<std::uint8_t, 16>& key, std::string* error);

// Letters, digits, '-' and '_', 1 to 32 characters: the serial number names the socket file.
bool valid_serial(const std::string& serial);

}  // namespace zq5::vtoken

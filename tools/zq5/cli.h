// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the zq5 command-line tool: exit codes and how command groups register.
#pragma once

#include <CLI/CLI.hpp>

namespace zq5::cli {

// Exit codes, so scripts can tell failure kinds apart.
enum exit_code : int {
  exit_ok = 0,
  exit_failed = 1,       // the token or the library refused the operation
  exit_usage = 2,        // bad command line
  exit_no_device = 3,    // no token, or the named token is not there
  exit_auth_failed = 4,  // device authentication was refused
  exit_io = 5,           // a local file could not be read or written
  exit_damaged = 6,      // a check found a damaged FAT volume and left it as it was
};

struct global_options {
  bool json = false;
};

// Every command group adds its subcommands to the application; a subcommand's callback stores
// its exit code in `result`.
void add_device_commands(CLI::App& app, const global_options& options, int& result);
void add_fat_commands(CLI::App& app, const global_options& options, int& result);

}  // namespace zq5::cli

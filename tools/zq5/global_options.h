// SPDX-License-Identifier: Apache-2.0
// The zq5 tool's exit codes and the options that every command takes. Kept apart from the
// command-line parser, whose header is heavy to compile: most of the tool needs only these.
#pragma once

#include <string>

namespace zq5::cli {

// Exit codes, so scripts can tell failure kinds apart.
enum exit_code : int {
  exit_ok = 0,
  exit_failed = 1,       // the token, the library or the FAT engine refused the operation
  exit_usage = 2,        // bad command line
  exit_no_device = 3,    // no token, or the named token is not there
  exit_auth_failed = 4,  // device authentication was refused
  exit_io = 5,           // a local file could not be read or written
  exit_damaged = 6,      // a check found a damaged FAT volume and left it as it was
};

// Options that every command takes, before or after its name.
struct global_options {
  bool json = false;
  bool verbose = false;
  bool quiet = false;
  bool no_progress = false;
  std::string device;  // -d: the token's serial number, as typed
};

}  // namespace zq5::cli

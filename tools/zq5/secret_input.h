// SPDX-License-Identifier: Apache-2.0
// Secrets the user types or hands over: keys now, PINs later. One source each time: a terminal
// (read without echo), an environment variable, a file descriptor, or the command line, which
// every user of the machine can read and which therefore draws a warning. What is read lives in
// storage that is wiped when released; the copies the tool can reach (the environment value,
// argv) are wiped once read.
#pragma once

#include <string>

#include "cli_fwd.h"
#include "memory/wiping_allocator.h"

namespace zq5::cli {

struct secret_spec {
  std::string what;         // "device authentication key", for prompts and messages
  std::string option;       // "key": the options --key, --key-env and --key-fd
  std::string default_env;  // read when no source is named; may be empty
  std::string env_alias;    // another name of --OPTION-env ("--old-name"); may be empty
};

// The sources named on the command line, filled by the parser.
struct secret_sources {
  std::string env;
  int fd = -1;
  std::string text;
  CLI::Option* env_option = nullptr;
  CLI::Option* fd_option = nullptr;
  CLI::Option* text_option = nullptr;
};

// Adds --OPTION-env VAR, --OPTION-fd FD and --OPTION TEXT to a command.
void add_secret_options(CLI::App& command, const secret_spec& spec, secret_sources& sources);

// Reads the secret from the source named, else from the default variable, else from the
// terminal (twice when confirm is set). The bytes go to out; an exit code, with the reason on
// stderr. `prompt_for` goes into the terminal prompt ("... for Q5V0002").
int read_secret(const global_options& options, const secret_spec& spec, secret_sources& sources,
                bool confirm, const std::string& prompt_for, memory::wiped_bytes& out);

// Overwrites the values of secret options in argv, which other users can read through /proc
// for as long as the process runs. Call once the parser has taken its copies.
void scrub_secret_arguments(int argc, char** argv);

}  // namespace zq5::cli

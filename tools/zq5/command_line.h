// SPDX-License-Identifier: Apache-2.0
// The command line as the tool's conventions want it: global options before or after the
// command, unknown commands and options named with the nearest valid one, every parser message
// prefixed "zq5:", exit 2 for all of them.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace zq5::cli {

// Settings that must be in place before subcommands are added (they are inherited).
void prepare_application(CLI::App& app);

// Parses argv and runs the command it names; the exit code.
int run_command_line(CLI::App& app, const command_table& table, int argc, char** argv);

// The command the parser selected: the deepest subcommand parsed, or the application itself.
CLI::App* selected_command(CLI::App& app);
// "zq5 fat ls", for messages.
std::string command_path(const CLI::App* command);
// Names of the visible subcommands of a command.
std::vector<std::string> subcommand_names(CLI::App* command);
// Names of the visible options a command accepts, its own and those of the commands above it.
std::vector<std::string> option_names(CLI::App* command);

}  // namespace zq5::cli

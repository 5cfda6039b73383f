// SPDX-License-Identifier: Apache-2.0
// zq5 --help-all: the help of the tool and of every command in one text, laid out so that
// help2man turns it into the zq5(1) man page (a heading line per command, options as items).
#pragma once

#include <string>

#include "cli.h"

namespace zq5::cli {

std::string every_command_help(CLI::App& app);

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
// Shell completion from the parser's own tables: "zq5 __complete WORDS..." prints, one per line,
// what may follow the words typed so far (commands, options, token serial numbers), and the
// line "__files__" where a file name fits. The bash completion script asks this.
#pragma once

#include "cli.h"

namespace zq5::cli {

inline constexpr const char* completion_command = "__complete";

int complete(CLI::App& app, const global_options& options, int argc, char** argv);

}  // namespace zq5::cli

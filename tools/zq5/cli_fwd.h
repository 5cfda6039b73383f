// SPDX-License-Identifier: Apache-2.0
// The command-line parser's types by name only, for headers that just pass them through: the
// parser's own header, which cli.h brings in, is heavy to compile, and only the files that define
// options need it.
#pragma once

#include "global_options.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zq5::cli {
class command_table;
}  // namespace zq5::cli

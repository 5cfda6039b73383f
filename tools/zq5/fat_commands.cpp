// SPDX-License-Identifier: Apache-2.0
// zq5 fat: the FAT engine on image files.
#include "cli.h"

namespace zq5::cli {

void add_fat_commands(CLI::App& app, const global_options& options, int& result) {
  (void)app;
  (void)options;
  (void)result;
}

}  // namespace zq5::cli

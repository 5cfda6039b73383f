// SPDX-License-Identifier: Apache-2.0
// zq5 list, info, label, devauth, transmit.
#include "cli.h"

namespace zq5::cli {

void add_device_commands(CLI::App& app, const global_options& options, int& result) {
  (void)app;
  (void)options;
  (void)result;
}

}  // namespace zq5::cli

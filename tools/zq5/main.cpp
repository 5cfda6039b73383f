// SPDX-License-Identifier: Apache-2.0
// zq5: the command-line tool for Q5 tokens.
#include <cstdio>

#include "cli.h"

int main(int argc, char** argv) {
  using namespace zq5::cli;
  CLI::App app{"zq5: use and maintain Q5 security tokens", "zq5"};
  app.require_subcommand(1);
  global_options options;
  app.add_flag("--json", options.json, "Print results as JSON, for scripts");
  int result = exit_ok;
  add_device_commands(app, options, result);
  add_fat_commands(app, options, result);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return exit_usage;
  }
  std::fflush(stdout);
  return result;
}

// SPDX-License-Identifier: Apache-2.0
// zq5: the command-line tool for Q5 tokens.
#include <cstdio>
#include <exception>

#include "cli.h"

namespace {

int run(int argc, char** argv) {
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
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zq5::cli;
  int result = exit_ok;
  try {
    result = run(argc, argv);
  } catch (const std::exception& e) {
    // Out of memory, or output that cannot be written: a message and a failure, not an abort.
    (void)std::fprintf(stderr, "zq5: %s\n", e.what());
    return exit_failed;
  }
  // Results wait in the stdout buffer: if they cannot be written (a full disk), the command
  // did not do its job.
  if (std::fflush(stdout) != 0) {
    (void)std::fprintf(stderr, "zq5: cannot write the output\n");
    return exit_io;
  }
  return result;
}

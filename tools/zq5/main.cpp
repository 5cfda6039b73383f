// SPDX-License-Identifier: Apache-2.0
// zq5: the command-line tool for Q5 tokens.
#include <cstdio>
#include <cstring>
#include <exception>

#include "cli.h"
#include "command_line.h"
#include "completion.h"
#include "help_all.h"

namespace {

int run(int argc, char** argv) {
  using namespace zq5::cli;
  CLI::App app{"zq5: use and maintain Q5 security tokens, and FAT volumes in image files", "zq5"};
  prepare_application(app);
  app.add_flag_callback(
      "--help-all",
      [&app] {
        const std::string text = every_command_help(app);
        (void)std::fwrite(text.data(), 1, text.size(), stdout);
        throw CLI::Success();
      },
      "Show the help of every command");
  app.set_version_flag("--version", "zq5 " ZQ5_VERSION);
  app.footer(
      "Global options go before or after the command. Run 'zq5 COMMAND --help' for a command's "
      "options.");
  global_options options;
  app.add_flag("--json", options.json, "Print results as JSON, one object per line");
  app.add_option("-d,--device", options.device,
                 "The token's serial number (any case; default: the only token present)")
      ->type_name("SERIAL");
  auto* verbose = app.add_flag("-v,--verbose", options.verbose, "Say more about what happens");
  app.add_flag("-q,--quiet", options.quiet, "No success lines, notes or progress; errors only")
      ->excludes(verbose);
  app.add_flag("--no-progress", options.no_progress, "No progress display on long work");

  command_table table;
  add_list_command(app, table, options);
  add_info_command(app, table, options);
  add_label_command(app, table, options);
  add_cipher_commands(app, table, options);
  add_devauth_command(app, table, options);
  add_transmit_command(app, table, options);
  add_lock_command(app, table, options);
  add_watch_command(app, table, options);
  add_app_commands(app, table, options);
  add_pin_commands(app, table, options);
  add_file_commands(app, table, options);
  add_container_commands(app, table, options);
  add_cert_commands(app, table, options);
  add_key_commands(app, table, options);
  add_digest_command(app, table, options);
  add_fat_commands(app, table, options);
  // Shell completion asks the parser's own tables, so it cannot drift from them.
  if (argc >= 2 && std::strcmp(argv[1], completion_command) == 0) {
    return complete(app, options, argc - 2, argv + 2);
  }
  return run_command_line(app, table, argc, argv);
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

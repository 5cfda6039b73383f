// SPDX-License-Identifier: Apache-2.0
#include "help_all.h"

#include <cctype>

#include "command_line.h"

namespace zq5::cli {

namespace {

// Builds one long help text by walking the command tree. every_command_help starts with the tool's
// own help and calls describe for each visible top-level command; describe appends a usage line,
// the description and the options, then calls itself for the subcommands. Commands and options
// with an empty group count as hidden and get no entry, and --help is left out of each command's
// entry.
bool is_help(const CLI::Option* o) {
  return o->check_name("--help");
}

// "zq5 fat cp [OPTIONS] FILES...": how the command is written.
std::string usage(CLI::App* command) {
  std::string line = command_path(command);
  const auto options = command->get_options(
      [](const CLI::Option* o) { return !o->get_positional() && !is_help(o); });
  if (!options.empty()) line += " [OPTIONS]";
  for (const CLI::Option* p :
       command->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    // A positional named "files" that takes several values becomes " FILES...", a single "file"
    // becomes " FILE".
    std::string name = p->get_name();
    // toupper needs a value in the range of unsigned char; a negative char would be undefined
    // behaviour.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line += " " + name + (p->get_expected_max() > 1 ? "..." : "");
  }
  if (!subcommand_names(command).empty()) line += " COMMAND";
  return line;
}

void describe(CLI::App* command, std::string& out) {
  const CLI::Formatter formatter;
  // The blank line keeps help2man from running the options into the description.
  out += "\n" + usage(command) + ":\n  " + command->get_description() + "\n\n";
  for (const CLI::Option* o : command->get_options(
           [](const CLI::Option* opt) { return !is_help(opt) && !opt->get_group().empty(); })) {
    out += formatter.make_option(o, o->get_positional());
  }
  // Depth first, so a command's subcommands follow directly after its own options.
  for (CLI::App* sub :
       command->get_subcommands([](CLI::App* s) { return !s->get_group().empty(); })) {
    describe(sub, out);
  }
}

}  // namespace

std::string every_command_help(CLI::App& app) {
  std::string out = app.help();
  for (CLI::App* sub : app.get_subcommands([](CLI::App* s) { return !s->get_group().empty(); })) {
    describe(sub, out);
  }
  return out;
}

}  // namespace zq5::cli

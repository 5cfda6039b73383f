// SPDX-License-Identifier: Apache-2.0
#include "completion.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "token_select.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// The option of the command (or of a command above it) that the word names, or null.
const CLI::Option* find_option(CLI::App* command, const std::string& word) {
  // Cuts off an attached value, so "--slot=sign" is looked up as "--slot".
  const std::string name = word.substr(0, word.find('='));
  // Goes from the command up to the application, so a command's own option is found before one of
  // the same name above it.
  for (CLI::App* at = command; at != nullptr; at = at->get_parent()) {
    for (const CLI::Option* o : at->get_options()) {
      for (const auto& l : o->get_lnames()) {
        if (name == "--" + l) return o;
      }
      for (const auto& s : o->get_snames()) {
        if (name == "-" + s) return o;
      }
    }
  }
  return nullptr;
}

// Flags have a type size of 0 and take no following word. Positionals are excluded because no
// option name introduces them.
bool takes_value(const CLI::Option* o) {
  return o->get_type_size() > 0 && !o->get_positional();
}

void print_serials(const global_options& options) {
  // Works on a copy, so the caller's options keep their values.
  global_options quiet = options;
  quiet.quiet = true;
  quiet.json = false;
  // Completion must never print errors into the user's command line.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return;
  // Without a library there is simply nothing to offer; complete still returns success.
  if (!require_library(quiet)) return;
  ULONG status = SAR_OK;
  for (const auto& name : list_token_names(status)) fmt::print("{}\n", name);
}

}  // namespace

int complete(CLI::App& app, const global_options& options, int argc, char** argv) {
  CLI::App* command = &app;
  const CLI::Option* pending = nullptr;  // an option whose value comes next
  bool positional = false;
  // Replays the words to find the command they lead to. For "fat ls --image x", "fat" and "ls"
  // each step down one command, "--image" becomes pending and "x" is consumed as its value.
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    if (pending != nullptr) {
      pending = nullptr;
      continue;
    }
    if (word.size() > 1 && word[0] == '-') {
      const CLI::Option* o = find_option(command, word);
      // With "--image=x" the value is already there, so the next word is read normally.
      if (o != nullptr && takes_value(o) && word.find('=') == std::string::npos) pending = o;
      continue;
    }
    CLI::App* sub = nullptr;
    for (CLI::App* s : command->get_subcommands([](CLI::App*) { return true; })) {
      // After a positional argument no word is taken as a subcommand, even if it matches a name.
      if (s->get_name() == word && !positional) sub = s;
    }
    if (sub != nullptr) {
      command = sub;
    } else {
      positional = true;
    }
  }
  // The words end where a value is due, so only values are offered, and nothing for options
  // without a known source.
  if (pending != nullptr) {
    if (pending->check_name("--device")) {
      print_serials(options);
    } else if (pending->check_name("--image")) {
      // A marker that file names fit here, not a candidate itself.
      fmt::print("__files__\n");
    }
    return exit_ok;
  }
  if (!positional) {
    for (const auto& name : subcommand_names(command)) fmt::print("{}\n", name);
  }
  for (const auto& name : option_names(command)) {
    // Short options are left out.
    if (name.rfind("--", 0) == 0) fmt::print("{}\n", name);
  }
  // Commands with file or path arguments.
  if (command->get_parent() != nullptr && command->get_parent()->get_name() == "fat") {
    fmt::print("__files__\n");
  }
  return exit_ok;
}

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
#include "command_line.h"

#include <fmt/format.h>

#include <vector>

#include "output.h"
#include "secret_input.h"
#include "suggest.h"

namespace zq5::cli {

namespace {

bool looks_like_option(const std::string& word) {
  return word.size() > 1 && word[0] == '-';
}

std::string list_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// "fat format: " for messages about a subcommand, "" for the tool itself.
std::string message_prefix(const CLI::App* command) {
  if (command->get_parent() == nullptr) return {};
  const std::string path = command_path(command);
  return path.substr(path.find(' ') + 1) + ": ";
}

void hint(const CLI::App* command) {
  error(fmt::format("see '{} --help'", command_path(command)));
}

// Names the first word the parser could not place; false when there is none.
bool report_unplaced(CLI::App& app) {
  std::vector<std::string> extras = app.remaining(true);
  // The parser keeps the "--" that ends a command's options (zq5 lock -- COMMAND...) among
  // the words it did not place; the words after it went to the command's arguments.
  std::erase(extras, "--");
  if (extras.empty()) return false;
  CLI::App* command = selected_command(app);
  const std::string& word = extras.front();
  if (looks_like_option(word)) {
    const std::string name = word.substr(0, word.find('='));
    const std::string guess = nearest(name, option_names(command));
    error(guess.empty() ? fmt::format("unknown option '{}' for '{}'", name, command_path(command))
                        : fmt::format("unknown option '{}'; did you mean '{}'?", name, guess));
  } else if (const auto names = subcommand_names(command);
             !names.empty() && command->get_subcommands().empty()) {
    const std::string what =
        command->get_parent() == nullptr ? "command" : command->get_name() + " command";
    const std::string guess = nearest(word, names);
    error(guess.empty() ? fmt::format("unknown {} '{}' (one of: {})", what, word, list_words(names))
                        : fmt::format("unknown {} '{}'; did you mean '{}'?", what, word, guess));
  } else {
    error(fmt::format("unexpected argument '{}' for '{}'", word, command_path(command)));
  }
  hint(command);
  return true;
}

}  // namespace

void prepare_application(CLI::App& app) {
  // Words the parser cannot place are collected, not thrown at once, so that the first of them
  // can be named with a suggestion; options of the commands above a subcommand are accepted
  // after it.
  app.allow_extras();
  app.fallthrough();
  app.require_subcommand(0, 1);
}

CLI::App* selected_command(CLI::App& app) {
  CLI::App* command = &app;
  while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
  return command;
}

std::string command_path(const CLI::App* command) {
  std::vector<std::string> names;
  for (; command != nullptr; command = command->get_parent()) names.push_back(command->get_name());
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += ' ';
    path += *it;
  }
  return path;
}

std::vector<std::string> subcommand_names(CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::App* sub : command->get_subcommands(
           [](CLI::App* s) { return !s->get_group().empty() && !s->get_name().empty(); })) {
    names.push_back(sub->get_name());
  }
  return names;
}

std::vector<std::string> option_names(CLI::App* command) {
  std::vector<std::string> names;
  for (CLI::App* at = command; at != nullptr; at = at->get_parent()) {
    for (const CLI::Option* o :
         at->get_options([](const CLI::Option* opt) { return !opt->get_group().empty(); })) {
      for (const auto& l : o->get_lnames()) names.push_back("--" + l);
      for (const auto& s : o->get_snames()) names.push_back("-" + s);
    }
  }
  return names;
}

int run_command_line(CLI::App& app, const command_table& table, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    // The parser holds its own copies now.
    scrub_secret_arguments(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::Success&) {
    // --help-all, which printed what it had to.
    return exit_ok;
  } catch (const CLI::ParseError& e) {
    scrub_secret_arguments(argc, argv);
    // A word the parser could not place is the likelier cause of what followed from it (a
    // mistyped --image leaves --image missing).
    if (report_unplaced(app)) return exit_usage;
    CLI::App* command = selected_command(app);
    error(message_prefix(command) + e.what());
    hint(command);
    return exit_usage;
  }
  if (report_unplaced(app)) return exit_usage;
  CLI::App* command = selected_command(app);
  if (const auto names = subcommand_names(command); !names.empty()) {
    error(fmt::format("{}a command is required, one of: {}", message_prefix(command),
                      list_words(names)));
    hint(command);
    return exit_usage;
  }
  const auto* action = table.find(command);
  if (action == nullptr) {
    error(fmt::format("{}not implemented", message_prefix(command)));
    return exit_usage;
  }
  return (*action)();
}

}  // namespace zq5::cli

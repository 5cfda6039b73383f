// SPDX-License-Identifier: Apache-2.0
// zq5 label: sets a token's label. The limit is the library's, in the unit it is checked in:
// bytes of the text as given (UTF-8 from a terminal), not characters.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cli.h"
#include "output.h"
#include "token_select.h"
#include "token_status.h"
#include "utf8.h"

namespace zq5::cli {

namespace {

// Why the library would refuse the label, or "" when it would take it.
std::string label_problem(const std::string& label) {
  if (label.empty()) return "a label cannot be empty";
  if (std::any_of(label.begin(), label.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
      })) {
    return "a label cannot hold control characters";
  }
  if (label.size() > ZQ5_LABEL_MAX_BYTES) {
    const auto characters = utf8_characters(label);
    return fmt::format("a label holds at most {} bytes; this one has {} bytes{}",
                       ZQ5_LABEL_MAX_BYTES, label.size(),
                       characters && *characters != label.size()
                           ? fmt::format(" ({} characters in UTF-8)", *characters)
                           : std::string());
  }
  return {};
}

int run_label(const global_options& options, std::string label) {
  if (const std::string problem = label_problem(label); !problem.empty()) {
    return fail(options, exit_usage, status_usage, problem);
  }
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  const ULONG status = skf().SetLabel(c.handle(), label.data());
  if (status != SAR_OK)
    return report_failure(options, "setting the label of " + c.serial(), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("serial", c.serial()).str("label", label));
  } else {
    success_line(options, fmt::format("label of {} set to \"{}\"", c.serial(), label));
  }
  return exit_ok;
}

}  // namespace

void add_label_command(CLI::App& app, command_table& table, const global_options& options) {
  auto label = std::make_shared<std::string>();
  auto* command = app.add_subcommand(
      "label", fmt::format("Set a token's label (at most {} bytes)", ZQ5_LABEL_MAX_BYTES));
  command->add_option("text", *label, "The new label")->required()->type_name("TEXT");
  table.add(command, [&options, label] { return run_label(options, *label); });
}

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
// zq5 list: the tokens present, with their channel, state and label.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli.h"
#include "output.h"
#include "token_select.h"
#include "token_status.h"
#include "token_text.h"

namespace zq5::cli {

namespace {

// One token's line in either output. The label stays empty when connecting or reading the device
// information fails, so an empty label does not prove that none is set.
struct token_row {
  std::string serial;
  std::string label;
  bool present;
};

// Never fails as a whole: a token that refuses a query still gets its row, with the fields that
// could be read.
token_row describe(const std::string& name, bool for_terminal) {
  // Starts as absent, so a state query that fails without writing a value reads as absent, not as
  // garbage.
  ULONG state = DEV_ABSENT_STATE;
  skf().GetDevState(const_cast<char*>(name.c_str()), &state);
  token_row row{name, {}, state == DEV_PRESENT_STATE};
  DEVHANDLE handle = nullptr;
  if (skf().ConnectDev(const_cast<char*>(name.c_str()), &handle) == SAR_OK) {
    DEVINFO info{};
    if (skf().GetDevInfo(handle, &info) == SAR_OK) {
      row.label = field_text(info.Label, sizeof info.Label, for_terminal);
    }
    // Runs whether or not the information was read, since the connection was opened either way.
    skf().DisConnectDev(handle);
  }
  return row;
}

int run_list(const global_options& options) {
  if (!require_library(options)) return exit_failed;
  ULONG status = SAR_OK;
  std::vector<std::string> names = list_token_names(status);
  if (status != SAR_OK) return report_failure(options, "listing tokens", status);
  // With -d, the list says whether that token is there.
  if (!options.device.empty()) {
    std::vector<std::string> found = matching_tokens(options.device, names);
    if (found.empty()) {
      return fail(options, exit_no_device, status_no_token, "no token " + options.device,
                  json_object().raw("tokens", "[]"));
    }
    // From here on a -d listing takes the same path as a full one, only with fewer names.
    names = std::move(found);
  }
  std::vector<token_row> rows;
  rows.reserve(names.size());
  for (const auto& name : names) rows.push_back(describe(name, !options.json));
  // Reached only without -d, as a -d that matches nothing has already returned above.
  if (rows.empty()) {
    return fail(options, exit_no_device, status_no_token, "no token found",
                json_object().raw("tokens", "[]"));
  }
  // Every token this build lists is reached through the mass-storage (SCSI) channel.
  if (options.json) {
    json_array tokens;
    for (const auto& r : rows) {
      tokens.raw(json_object()
                     .str("serial", r.serial)
                     .str("label", r.label)
                     .str("channel", "scsi")
                     .str("state", r.present ? "present" : "absent")
                     .text());
    }
    emit(result_object(true, "SAR_OK").raw("tokens", tokens.text()));
    return exit_ok;
  }
  fmt::print("{:<32}  {:<7}  {:<8}  {}\n", "SERIAL", "CHANNEL", "STATE", "LABEL");
  for (const auto& r : rows) {
    // The serial is made printable here because the row keeps it raw for matching JSON output; the
    // label already went through field_text with for_terminal set.
    fmt::print("{:<32}  {:<7}  {:<8}  {}\n", terminal_text(r.serial), "scsi",
               r.present ? "present" : "absent", r.label);
  }
  return exit_ok;
}

}  // namespace

void add_list_command(CLI::App& app, command_table& table, const global_options& options) {
  auto* list = app.add_subcommand("list", "List the tokens present (with -d: whether that one is)");
  table.add(list, [&options] { return run_list(options); });
}

}  // namespace zq5::cli

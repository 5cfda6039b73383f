// SPDX-License-Identifier: Apache-2.0
// zq5 fat mv: renames or moves a file or directory within the volume.
#include <fmt/core.h>

#include <cctype>
#include <memory>
#include <string>

#include "cli.h"
#include "fat_cli.h"
#include "output.h"

namespace zq5::cli::fat {

namespace {

struct mv_request {
  std::string from;
  std::string to;
};

// Whether path names dir or something inside it; FAT names compare without regard to case.
bool lies_below(const std::string& dir, const std::string& path) {
  const auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  const std::string d = lower(dir);
  const std::string p = lower(path);
  return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

int run_mv(const fat_context& c, const mv_request& request) {
  session s(c);
  if (const int rc = s.open(false); rc != exit_ok) return rc;
  std::string from;
  std::string to;
  if (!volume_path(c, request.from, from) || !volume_path(c, request.to, to)) return exit_usage;
  std::string shown_to = request.to;
  to = to.substr(2);  // the new name takes no drive prefix
  if (volume_is_dir("0:" + to)) {
    const std::string leaf = base_name(from.substr(2));
    to += (to.back() == '/' ? "" : "/") + leaf;
    shown_to += (shown_to.back() == '/' ? "" : "/") + cp437_to_utf8(leaf.c_str());
  }
  const unsigned r = sd::fat_rename(from.c_str(), to.c_str());
  if (r == sd::fat_exists) return engine_error(c, shown_to, r);
  // The engine denies a directory moved below itself, and a name its directory has no room for.
  if (r == sd::fat_denied && volume_is_dir(from) && lies_below(from.substr(2), to)) {
    return fail(
        c.global, exit_failed, result_name(r),
        fmt::format("{}: cannot move a directory into itself ({})", request.from, shown_to));
  }
  if (r == sd::fat_denied) {
    return fail(c.global, exit_failed, status_no_space,
                fmt::format("no space left on the volume: {} (moving {})", shown_to, request.from));
  }
  if (r != sd::fat_ok) return engine_error(c, request.from, r);
  if (const int rc = s.sync(); rc != exit_ok) return rc;
  if (c.global.json) {
    emit(result_object(true, status_ok).str("from", request.from).str("to", shown_to));
  }
  success_line(c.global, fmt::format("moved {} to {}", request.from, shown_to));
  return exit_ok;
}

}  // namespace

void add_mv_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  auto request = std::make_shared<mv_request>();
  auto* mv = fat.add_subcommand("mv", "Rename or move a file or directory within the volume");
  mv->add_option("from", request->from, "::OLD")->required()->type_name("::OLD");
  mv->add_option("to", request->to, "::NEW, or a directory to move into")
      ->required()
      ->type_name("::NEW");
  table.add(mv, [c, request] { return run_mv(*c, *request); });
}

}  // namespace zq5::cli::fat

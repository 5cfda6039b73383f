// SPDX-License-Identifier: Apache-2.0
// zq5 fat mkdir [-p]: makes directories in the volume.
#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "fat_cli.h"
#include "output.h"

namespace zq5::cli::fat {

namespace {

// One request lives as long as the command: CLI11 fills these fields while parsing, and the
// callback reads them afterwards.
struct mkdir_request {
  std::vector<std::string> paths;
  bool parents = false;
};

// The engine refuses a directory it has no room for as "denied".
int make_error(const fat_context& c, const std::string& shown, unsigned r, const json_array& made) {
  // Directories made before the failure are not rolled back, so the report lists them under
  // "made".
  const json_object extra = json_object().raw("made", made.text());
  if (r == sd::fat_denied) {
    return fail(c.global, exit_failed, status_no_space, "no space left on the volume: " + shown,
                extra);
  }
  return engine_error(c, shown, r, extra);
}

int run_mkdir(const fat_context& c, const mkdir_request& request) {
  session s(c);
  if (const int rc = s.open(false); rc != exit_ok) return rc;
  json_array made;
  for (const auto& arg : request.paths) {
    std::string path;
    if (!volume_path(c, arg, path)) return exit_usage;
    if (request.parents) {
      // Starts at 3 to skip "0:/" and steps past each slash found. For "0:/a/b/c" the slashes at 4
      // and 6 give "0:/a" and then "0:/a/b"; the last component is left to the call after the
      // loop.
      for (std::size_t at = 3; (at = path.find('/', at)) != std::string::npos; ++at) {
        const std::string parent = path.substr(0, at);
        const unsigned r = sd::fat_make_dir(parent.c_str());
        if (r == sd::fat_exists) continue;
        // Dropping the two characters of "0:" turns "0:/a" back into the "::/a" form that users
        // type.
        const std::string shown = "::" + cp437_to_utf8(parent.c_str() + 2);
        if (r != sd::fat_ok) return make_error(c, shown, r, made);
        made.str(shown);
        success_line(c.global, "made directory " + shown);
      }
    }
    const unsigned r = sd::fat_make_dir(path.c_str());
    // With -p an existing directory is fine and stays out of "made", while an existing file of
    // that name still ends in the error below.
    if (r == sd::fat_exists && request.parents && volume_is_dir(path)) continue;
    if (r != sd::fat_ok) return make_error(c, arg, r, made);
    made.str(arg);
    success_line(c.global, "made directory " + arg);
  }
  // JSON success is emitted after the sync, so a failed sync never follows a result that claims
  // success.
  if (const int rc = s.sync(); rc != exit_ok) return rc;
  if (c.global.json) emit(result_object(true, status_ok).raw("made", made.text()));
  return exit_ok;
}

}  // namespace

void add_mkdir_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  auto request = std::make_shared<mkdir_request>();
  auto* mkdir = fat.add_subcommand("mkdir", "Make directories");
  mkdir->add_option("path", request->paths, "Directories")->required()->type_name("::PATH");
  mkdir->add_flag("-p,--parents", request->parents,
                  "Make missing parents; existing directories are fine");
  table.add(mkdir, [c, request] { return run_mkdir(*c, *request); });
}

}  // namespace zq5::cli::fat

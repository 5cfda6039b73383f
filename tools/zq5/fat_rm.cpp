// SPDX-License-Identifier: Apache-2.0
// zq5 fat rm [-r]: removes files and empty directories; with -r, directories with everything
// in them. The engine refuses a non-empty directory and a read-only entry alike ("denied"):
// the message says which.
#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "fat_cli.h"
#include "output.h"

namespace zq5::cli::fat {

namespace {

// Deeper than any tree a volume of sane names holds; a directory that contains itself (a
// damaged volume) ends here instead of recursing without end.
constexpr int k_max_depth = 64;

struct rm_request {
  std::vector<std::string> paths;
  bool recursive = false;
};

struct child {
  std::string name;  // the short name: always exact in code page 437
  bool dir;
};

// The entries of a directory other than "." and "..", or the engine's failure.
unsigned children_of(const std::string& path, std::vector<child>& out) {
  auto d = std::make_unique<sd::fat_dir>();
  unsigned r = sd::fat_open_dir(*d, path.c_str());
  if (r != sd::fat_ok) return r;
  for (;;) {
    sd::fat_file_info info;
    r = sd::fat_read_dir(*d, info);
    if (r != sd::fat_ok || info.short_name[0] == 0) return r;
    const std::string name = info.short_name;
    if (name == "." || name == "..") continue;
    out.push_back({name, (info.attr & sd::fat_attr_directory) != 0});
  }
}

// Says why the engine denied removing path.
int denied(const fat_context& c, const std::string& path, const std::string& shown,
           const json_object& extra) {
  std::vector<child> inside;
  if (volume_is_dir(path) && children_of(path, inside) == sd::fat_ok && !inside.empty()) {
    return fail(c.global, exit_failed, status_not_empty,
                shown + ": directory not empty (rm -r removes it with its contents)", extra);
  }
  if (const auto info = find_entry(path); info && (info->attr & sd::fat_attr_read_only) != 0) {
    return fail(c.global, exit_failed, status_read_only, shown + ": read-only", extra);
  }
  return engine_error(c, shown, sd::fat_denied, extra);
}

// Removes what a directory holds, depth first; an engine result, the failing path in failed.
unsigned remove_contents(const std::string& path, int depth, std::string& failed) {
  if (depth > k_max_depth) {
    failed = path;
    return sd::fat_internal_error;
  }
  std::vector<child> inside;
  unsigned r = children_of(path, inside);
  if (r != sd::fat_ok) {
    failed = path;
    return r;
  }
  for (const auto& entry : inside) {
    const std::string sub = path + (path.back() == '/' ? "" : "/") + entry.name;
    if (entry.dir && (r = remove_contents(sub, depth + 1, failed)) != sd::fat_ok) return r;
    if ((r = sd::fat_remove(sub.c_str())) != sd::fat_ok) {
      failed = sub;
      return r;
    }
  }
  return sd::fat_ok;
}

int run_rm(const fat_context& c, const rm_request& request) {
  session s(c);
  if (const int rc = s.open(false); rc != exit_ok) return rc;
  json_array removed;
  for (const auto& arg : request.paths) {
    std::string path;
    if (!volume_path(c, arg, path)) return exit_usage;
    const json_object extra = json_object().raw("removed", removed.text());
    if (path.size() <= 3) {
      return fail(c.global, exit_usage, status_usage,
                  arg + ": the root directory cannot be removed", extra);
    }
    if (request.recursive && volume_is_dir(path)) {
      std::string failed;
      if (const unsigned r = remove_contents(path, 0, failed); r != sd::fat_ok) {
        const std::string shown = "::" + cp437_to_utf8(failed.c_str() + 2);
        if (r == sd::fat_denied) return denied(c, failed, shown, extra);
        return engine_error(c, shown, r, extra);
      }
    }
    const unsigned r = sd::fat_remove(path.c_str());
    if (r == sd::fat_denied) return denied(c, path, arg, extra);
    if (r != sd::fat_ok) return engine_error(c, arg, r, extra);
    removed.str(arg);
    success_line(c.global, "removed " + arg);
  }
  if (const int rc = s.sync(); rc != exit_ok) return rc;
  if (c.global.json) emit(result_object(true, status_ok).raw("removed", removed.text()));
  return exit_ok;
}

}  // namespace

void add_rm_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  auto request = std::make_shared<rm_request>();
  auto* rm = fat.add_subcommand("rm", "Remove files and empty directories (-r: any directory)");
  rm->add_option("path", request->paths, "Files or directories")->required()->type_name("::PATH");
  rm->add_flag("-r,--recursive", request->recursive, "Remove directories with everything in them");
  table.add(rm, [c, request] { return run_rm(*c, *request); });
}

}  // namespace zq5::cli::fat

// SPDX-License-Identifier: Apache-2.0
// zq5 fat cat: files of the volume to standard output, as they are.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "fat_cli.h"
#include "fat_transfer.h"
#include "output.h"

namespace zq5::cli::fat {

namespace {

int run_cat(const fat_context& c, const std::vector<std::string>& paths) {
  // The file's bytes are the output; there is no result object to put them in.
  if (c.global.json) {
    return fail(c.global, exit_usage, status_usage,
                "cat writes the files' bytes; --json does not apply (use ls --json for their "
                "names and sizes)");
  }
  session s(c);
  if (const int rc = s.open(true); rc != exit_ok) return rc;
  // What stdio holds goes out before the file's bytes, which bypass it.
  (void)std::fflush(stdout);
  for (const auto& arg : paths) {
    std::string path;
    if (!volume_path(c, arg, path)) return exit_usage;
    volume_input in;
    const unsigned r = in.open(path);
    if (r == sd::fat_no_file && volume_is_dir(path)) {
      return fail(c.global, exit_failed, result_name(r), arg + ": is a directory");
    }
    if (r != sd::fat_ok) return engine_error(c, arg, r);
    if (const int rc = copy_open_file(c, in.file(), arg, STDOUT_FILENO, nullptr); rc != exit_ok) {
      return rc;
    }
  }
  return exit_ok;
}

}  // namespace

void add_cat_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto* cat = fat.add_subcommand("cat", "Write files of the volume to standard output");
  cat->add_option("path", *paths, "Files")->required()->type_name("::PATH");
  table.add(cat, [c, paths] { return run_cat(*c, *paths); });
}

}  // namespace zq5::cli::fat

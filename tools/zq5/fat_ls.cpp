// SPDX-License-Identifier: Apache-2.0
// zq5 fat ls [-l]: the entries of directories (or one file), names only or with attributes,
// size and time. The "." and ".." entries of subdirectories are not listed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "fat_cli.h"
#include "output.h"

namespace zq5::cli::fat {

namespace {

struct ls_request {
  std::vector<std::string> paths;
  bool long_form = false;
};

bool is_dot_entry(const sd::fat_file_info& info) {
  return std::strcmp(info.short_name, ".") == 0 || std::strcmp(info.short_name, "..") == 0;
}

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory + (directory.back() == '/' ? "" : "/") + name;
}

// "dr-sa": directory, read-only, hidden, system, archive; '-' for each attribute not set.
std::string attribute_letters(std::uint8_t attr) {
  std::string out = "-----";
  if ((attr & sd::fat_attr_directory) != 0) out[0] = 'd';
  if ((attr & sd::fat_attr_read_only) != 0) out[1] = 'r';
  if ((attr & sd::fat_attr_hidden) != 0) out[2] = 'h';
  if ((attr & sd::fat_attr_system) != 0) out[3] = 's';
  if ((attr & sd::fat_attr_archive) != 0) out[4] = 'a';
  return out;
}

std::string attribute_words(std::uint8_t attr) {
  json_array words;
  if ((attr & sd::fat_attr_read_only) != 0) words.str("read_only");
  if ((attr & sd::fat_attr_hidden) != 0) words.str("hidden");
  if ((attr & sd::fat_attr_system) != 0) words.str("system");
  if ((attr & sd::fat_attr_directory) != 0) words.str("directory");
  if ((attr & sd::fat_attr_archive) != 0) words.str("archive");
  return words.text();
}

// One entry, as a line of text or as a JSON object appended to entries.
void add_entry(const ls_request& request, bool json, const std::string& directory,
               const sd::fat_file_info& info, std::string& text, json_array& entries) {
  const std::string name = cp437_to_utf8(info.long_name[0] ? info.long_name : info.short_name);
  const bool dir = (info.attr & sd::fat_attr_directory) != 0;
  if (json) {
    const auto when = iso_time(info.date, info.time);
    entries.raw(json_object()
                    .str("path", join_path(directory, name))
                    .str("directory", directory)
                    .str("name", name)
                    .str("short_name", cp437_to_utf8(info.short_name))
                    .boolean("is_dir", dir)
                    .num("size", info.size)
                    .raw("attributes", attribute_words(info.attr))
                    .raw("modified", when ? json_string(*when) : "null")
                    .text());
    return;
  }
  if (request.long_form) {
    text += attribute_letters(info.attr);
    if (dir) {
      text.append(8, ' ');
      text += "<DIR>";
    } else {
      text += ' ';
      append_number(text, info.size, 12, ' ');
    }
    text += "  ";
    append_when(text, info.date, info.time);
    text += "  ";
  }
  text += name;
  if (dir && !request.long_form) text += '/';
  text += '\n';
}

// Appends one directory's entries, or the entry of a file; an exit code.
int list_path(const fat_context& c, const ls_request& request, const std::string& arg,
              std::string& text, json_array& entries) {
  std::string path;
  if (!volume_path(c, arg, path)) return exit_usage;
  auto d = std::make_unique<sd::fat_dir>();
  unsigned r = sd::fat_open_dir(*d, path.c_str());
  if (r == sd::fat_no_path || r == sd::fat_no_file) {
    // Not a directory: a file is listed by itself, as ls and mdir do.
    if (const auto info = find_entry(path); info && (info->attr & sd::fat_attr_directory) == 0) {
      const std::string shown = arg.substr(0, arg.size() - base_name(arg).size());
      add_entry(request, c.global.json, shown.empty() ? "::/" : shown, *info, text, entries);
      return exit_ok;
    }
    // Nothing of that name, in a directory that exists; or a directory on the way is missing.
    r = volume_is_dir(parent_of(path)) ? sd::fat_no_file : sd::fat_no_path;
  }
  if (r != sd::fat_ok) return engine_error(c, arg, r);
  for (;;) {
    sd::fat_file_info info;
    r = sd::fat_read_dir(*d, info);
    if (r != sd::fat_ok) return engine_error(c, arg, r);
    if (info.short_name[0] == 0) return exit_ok;
    if (is_dot_entry(info)) continue;
    add_entry(request, c.global.json, arg, info, text, entries);
  }
}

int run_ls(const fat_context& c, ls_request& request) {
  session s(c);
  if (const int rc = s.open(true); rc != exit_ok) return rc;
  if (request.paths.empty()) request.paths.emplace_back("::/");
  std::string text;
  json_array entries;
  for (std::size_t i = 0; i < request.paths.size(); ++i) {
    const std::string& arg = request.paths[i];
    if (request.paths.size() > 1 && !c.global.json) text += (i == 0 ? "" : "\n") + arg + ":\n";
    if (const int rc = list_path(c, request, arg, text, entries); rc != exit_ok) return rc;
  }
  if (c.global.json) {
    emit(result_object(true, status_ok).raw("entries", entries.text()));
  } else {
    // A failed write shows in the flush at exit, which turns it into exit_io.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return exit_ok;
}

}  // namespace

void add_ls_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  auto request = std::make_shared<ls_request>();
  auto* ls = fat.add_subcommand("ls", "List directories (names; -l adds attributes, size, time)");
  ls->add_option("path", request->paths, "Directories or files (default ::/)")->type_name("::PATH");
  ls->add_flag("-l,--long", request->long_form,
               "Attributes (d directory, r read-only, h hidden, s system, a archive), size and "
               "time of each entry");
  table.add(ls, [c, request] { return run_ls(*c, *request); });
}

}  // namespace zq5::cli::fat

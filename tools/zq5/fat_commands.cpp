// SPDX-License-Identifier: Apache-2.0
// zq5 fat: the FAT engine on image files (format, check, ls, cp, cat, mkdir, rm, mv, df), in
// the way of mtools: paths inside the volume start with "::".
#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "fat_cli.h"

namespace zq5::cli {

namespace {

using namespace zq5::cli::fat;

// Appends the entries of one directory to the text or JSON listing; an exit code.
int list_directory(const std::string& arg, bool json, std::string& out) {
  std::string path;
  if (!volume_path(arg, path)) return exit_usage;
  auto d = std::make_unique<sd::fat_dir>();
  unsigned r = sd::fat_open_dir(*d, path.c_str());
  if (r != sd::fat_ok) return engine_error(arg, r);
  for (;;) {
    sd::fat_file_info info;
    r = sd::fat_read_dir(*d, info);
    if (r != sd::fat_ok) return engine_error(arg, r);
    if (info.short_name[0] == 0) return exit_ok;
    const std::string name = cp437_to_utf8(info.long_name[0] ? info.long_name : info.short_name);
    const bool dir = (info.attr & sd::fat_attr_directory) != 0;
    if (json) {
      std::string when;
      append_when(when, info.date, info.time);
      if (out.size() > 1) out += ",";
      out += fmt::format(
          "{{\"directory\":{},\"name\":{},\"short_name\":{},\"size\":{},\"is_dir\":{},"
          "\"attributes\":{},\"modified\":\"{}\"}}",
          json_string(arg), json_string(name), json_string(cp437_to_utf8(info.short_name)),
          info.size, dir ? "true" : "false", static_cast<unsigned>(info.attr), when);
      continue;
    }
    // "%12s %s  %s\n": size or <DIR> right-aligned, the time, the name.
    if (dir) {
      out.append(7, ' ');
      out += "<DIR>";
    } else {
      append_number(out, info.size, 12, ' ');
    }
    out += ' ';
    append_when(out, info.date, info.time);
    out += "  ";
    out += name;
    out += '\n';
  }
}

void add_ls(CLI::App& fat, const std::shared_ptr<fat_options>& opts, const global_options& options,
            int& result) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto* ls = fat.add_subcommand("ls", "List directories");
  ls->add_option("path", *paths, "Directories (default ::/)");
  ls->callback([opts, paths, &options, &result] {
    session s(*opts);
    if ((result = s.open(true)) != exit_ok) return;
    if (paths->empty()) paths->push_back("::/");
    std::string out = options.json ? "[" : "";
    for (const auto& arg : *paths) {
      if (paths->size() > 1 && !options.json) out += arg + ":\n";
      if ((result = list_directory(arg, options.json, out)) != exit_ok) return;
    }
    if (options.json) out += "]\n";
    // A failed write shows in the flush at exit, which turns it into exit_io.
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
  });
}

void add_mkdir(CLI::App& fat, const std::shared_ptr<fat_options>& opts, int& result) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto parents = std::make_shared<bool>(false);
  auto* mkdir = fat.add_subcommand("mkdir", "Make directories");
  mkdir->add_option("path", *paths, "Directories")->required();
  mkdir->add_flag("-p,--parents", *parents, "Make missing parents; existing ones are fine");
  mkdir->callback([opts, paths, parents, &result] {
    session s(*opts);
    if ((result = s.open(false)) != exit_ok) return;
    for (const auto& arg : *paths) {
      std::string path;
      if (!volume_path(arg, path)) {
        result = exit_usage;
        return;
      }
      if (*parents) {
        for (std::size_t at = 3; (at = path.find('/', at)) != std::string::npos; ++at) {
          const unsigned r = sd::fat_make_dir(path.substr(0, at).c_str());
          if (r != sd::fat_ok && r != sd::fat_exists) {
            result = engine_error(arg, r);
            return;
          }
        }
      }
      const unsigned r = sd::fat_make_dir(path.c_str());
      if (r != sd::fat_ok && !(*parents && r == sd::fat_exists)) {
        result = engine_error(arg, r);
        return;
      }
    }
    result = s.sync();
  });
}

void add_rm(CLI::App& fat, const std::shared_ptr<fat_options>& opts, int& result) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto* rm = fat.add_subcommand("rm", "Remove files and empty directories");
  rm->add_option("path", *paths, "Files or empty directories")->required();
  rm->callback([opts, paths, &result] {
    session s(*opts);
    if ((result = s.open(false)) != exit_ok) return;
    for (const auto& arg : *paths) {
      std::string path;
      if (!volume_path(arg, path)) {
        result = exit_usage;
        return;
      }
      const unsigned r = sd::fat_remove(path.c_str());
      if (r != sd::fat_ok) {
        result = engine_error(arg, r);
        return;
      }
    }
    result = s.sync();
  });
}

void add_mv(CLI::App& fat, const std::shared_ptr<fat_options>& opts, int& result) {
  auto from_arg = std::make_shared<std::string>();
  auto to_arg = std::make_shared<std::string>();
  auto* mv = fat.add_subcommand("mv", "Rename or move a file or directory within the volume");
  mv->add_option("from", *from_arg, "::OLD")->required();
  mv->add_option("to", *to_arg, "::NEW")->required();
  mv->callback([opts, from_arg, to_arg, &result] {
    session s(*opts);
    if ((result = s.open(false)) != exit_ok) return;
    std::string from;
    std::string to;
    if (!volume_path(*from_arg, from) || !volume_path(*to_arg, to)) {
      result = exit_usage;
      return;
    }
    to = to.substr(2);  // the new name takes no drive prefix
    if (volume_is_dir("0:" + to)) to += "/" + base_name(from.substr(2));
    const unsigned r = sd::fat_rename(from.c_str(), to.c_str());
    result = r == sd::fat_ok ? s.sync() : engine_error(*from_arg, r);
  });
}

void add_df(CLI::App& fat, const std::shared_ptr<fat_options>& opts, const global_options& options,
            int& result) {
  auto* df = fat.add_subcommand("df", "Show the volume's size and free space");
  df->callback([opts, &options, &result] {
    session s(*opts);
    if ((result = s.open(true)) != exit_ok) return;
    std::uint32_t free_clusters = 0;
    sd::fat_volume* volume = nullptr;
    const unsigned r = sd::fat_get_free("0:/", free_clusters, volume);
    if (r != sd::fat_ok) {
      result = engine_error("df", r);
      return;
    }
    const sd::volume_geometry& g = volume->geometry();
    const std::uint64_t cluster = g.cluster_bytes();
    const std::uint64_t clusters = g.cluster_count;
    const char* type = g.type == sd::fat12 ? "FAT12" : g.type == sd::fat16 ? "FAT16" : "FAT32";
    if (options.json) {
      fmt::print(
          "{{\"type\":\"{}\",\"sector_size\":{},\"cluster_size\":{},\"clusters\":{},"
          "\"free_clusters\":{},\"total_bytes\":{},\"free_bytes\":{}}}\n",
          type, g.sector_size, cluster, clusters, free_clusters, clusters * cluster,
          free_clusters * cluster);
    } else {
      fmt::print("{}, {} clusters of {} bytes: {} bytes, {} bytes free\n", type, clusters, cluster,
                 clusters * cluster, free_clusters * cluster);
    }
    result = exit_ok;
  });
}

}  // namespace

void add_fat_commands(CLI::App& app, const global_options& options, int& result) {
  auto opts = std::make_shared<fat_options>();
  auto* fat = app.add_subcommand("fat", "Use a FAT volume in an image file with the FAT engine");
  fat->require_subcommand(1);
  fat->add_option("-i,--image", opts->image, "The image file")->required();
  fat->add_option("--sector-size", opts->sector_size, "Bytes per sector (512 to 4096)")
      ->check(CLI::IsMember({512u, 1024u, 2048u, 4096u}));
  fat->add_flag("--fixed-time", opts->fixed_time,
                "Stamp entries with 2013-04-01 00:00 instead of the local time");
  fat->add_flag("--no-sync", opts->no_sync,
                "Leave the written image to the host's write-back instead of syncing it to the "
                "disk at the end of the command");
  // For benchmarks: the device traffic of the command, on stderr. Not shown in the help.
  fat->add_flag("--io-stats", opts->io_stats)->group("");

  add_format_command(*fat, opts, result);
  add_check_command(*fat, opts, options, result);
  add_ls(*fat, opts, options, result);
  add_copy_commands(*fat, opts, result);
  add_mkdir(*fat, opts, result);
  add_rm(*fat, opts, result);
  add_mv(*fat, opts, result);
  add_df(*fat, opts, options, result);
}

}  // namespace zq5::cli

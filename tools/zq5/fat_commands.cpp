// SPDX-License-Identifier: Apache-2.0
// zq5 fat: the FAT engine on image files (format, check, ls, cp, cat, mkdir, rm, mv, df), in
// the way of mtools: paths inside the volume start with "::".
#include <memory>

#include "cli.h"
#include "fat_cli.h"
#include "output.h"

namespace zq5::cli {

void add_fat_commands(CLI::App& app, command_table& table, const global_options& options) {
  using namespace zq5::cli::fat;
  auto opts = std::make_shared<fat_options>();
  // The context lives as long as the commands that hold it.
  auto context = std::shared_ptr<const fat_context>(new fat_context{*opts, options},
                                                    [opts](const fat_context* c) { delete c; });
  auto* fat = app.add_subcommand("fat", "Use a FAT volume in an image file with the FAT engine");
  fat->add_option("-i,--image", opts->image, "The image file")->required()->type_name("IMAGE");
  fat->add_option("--sector-size", opts->sector_size, "Bytes per sector (512 to 4096)")
      ->check(CLI::IsMember({512u, 1024u, 2048u, 4096u}));
  fat->add_flag("--fixed-time", opts->fixed_time,
                "Stamp entries with 2013-04-01 00:00 instead of the local time");
  fat->add_flag("--no-sync", opts->no_sync,
                "Leave the written image to the host's write-back instead of syncing it to the "
                "disk at the end of the command");
  // For benchmarks: the device traffic of the command, on stderr. Not shown in the help.
  fat->add_flag("--io-stats", opts->io_stats)->group("");

  add_format_command(*fat, table, context);
  add_check_command(*fat, table, context);
  add_ls_command(*fat, table, context);
  add_cp_command(*fat, table, context);
  add_cat_command(*fat, table, context);
  add_mkdir_command(*fat, table, context);
  add_rm_command(*fat, table, context);
  add_mv_command(*fat, table, context);
  add_df_command(*fat, table, context);

  // -d names a token; a fat command works on the image of -i alone.
  for (const CLI::App* command : fat->get_subcommands([](CLI::App*) { return true; })) {
    const auto* action = table.find(command);
    if (action == nullptr) continue;
    table.add(command, [&options, run = *action] {
      if (options.device.empty()) return run();
      return fail(options, exit_usage, status_usage,
                  "-d names a token; zq5 fat works on the image given with -i");
    });
  }
}

}  // namespace zq5::cli

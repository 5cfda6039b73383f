// SPDX-License-Identifier: Apache-2.0
// zq5 fat df: the volume's type, size and free space.
#include <fmt/core.h>

#include <memory>

#include "cli.h"
#include "fat_cli.h"
#include "output.h"
#include "units.h"

namespace zq5::cli::fat {

namespace {

// Opens the volume for reading only and works from the engine's count of free clusters. The sizes
// cover the cluster area alone, so the total is smaller than the image, which also holds the boot
// sector and the tables.
int run_df(const fat_context& c) {
  session s(c);
  if (const int rc = s.open(true); rc != exit_ok) return rc;
  std::uint32_t free_clusters = 0;
  sd::fat_volume* volume = nullptr;
  const unsigned r = sd::fat_get_free("0:/", free_clusters, volume);
  if (r != sd::fat_ok) return engine_error(c, c.fat.image, r);
  const sd::volume_geometry& g = volume->geometry();
  // Both factors are widened to 64 bits before the products below. With 2000000 clusters of 32768
  // bytes the total is 65536000000, which would overflow 32 bits.
  const std::uint64_t cluster = g.cluster_bytes();
  const std::uint64_t clusters = g.cluster_count;
  const char* type = g.type == sd::fat12 ? "FAT12" : g.type == sd::fat16 ? "FAT16" : "FAT32";
  if (c.global.json) {
    emit(result_object(true, status_ok)
             .str("type", type)
             .num("sector_bytes", g.sector_size)
             .num("cluster_bytes", cluster)
             .num("clusters", clusters)
             .num("free_clusters", free_clusters)
             .num("total_bytes", clusters * cluster)
             .num("free_bytes", free_clusters * cluster));
  } else {
    fmt::print("{}, {} clusters of {}: {} ({} bytes), {} free ({} bytes)\n", type, clusters,
               byte_size_text(cluster), byte_size_text(clusters * cluster), clusters * cluster,
               byte_size_text(free_clusters * cluster), free_clusters * cluster);
  }
  return exit_ok;
}

}  // namespace

void add_df_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  auto* df = fat.add_subcommand("df", "Show the volume's size and free space");
  // The context is dereferenced when the command runs, not at registration, so run_df sees the
  // options as parsed.
  table.add(df, [c] { return run_df(*c); });
}

}  // namespace zq5::cli::fat

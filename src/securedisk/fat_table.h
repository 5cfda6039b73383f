// SPDX-License-Identifier: Apache-2.0
// The file allocation table of a mounted volume: entry access for the three entry widths,
// cluster chains, and a map of free clusters that makes allocation and free-space queries
// cost nothing after one pass over the table.
#pragma once

#include <cstdint>
#include <vector>

#include "securedisk/block_cache.h"
#include "securedisk/fat_engine.h"

namespace zq5::securedisk {

class fat_table {
 public:
  fat_table(block_cache& cache, const volume_geometry& geometry);

  // The raw entry of a data cluster (FAT32: its low 28 bits).
  fat_result get(std::uint32_t cluster, std::uint32_t& value);
  // Sets the entry of a data cluster (FAT32: keeps the entry's top 4 bits); keeps the free
  // map current.
  fat_result put(std::uint32_t cluster, std::uint32_t value);

  bool is_end(std::uint32_t value) const { return value >= end_min_; }
  std::uint32_t end_mark() const { return end_mark_; }

  // The cluster after `cluster` in its chain, 0 at the end of the chain. A free, bad or
  // out-of-range link gives fat_internal_error.
  fat_result next(std::uint32_t cluster, std::uint32_t& following);

  // A free cluster, marked end of chain and linked after `tail` (when tail is not 0). With no
  // free cluster left the result is fat_ok and `cluster` is 0.
  fat_result allocate(std::uint32_t tail, std::uint32_t& cluster);
  // Up to `wanted` free clusters directly after `tail` (the end of a chain and the cluster
  // allocated last), linked on in one pass: the clusters allocate() would give one by one.
  // `added` says how many (0 when tail + 1 is taken, past the volume, or tail was not the last
  // allocation).
  fat_result extend(std::uint32_t tail, std::uint32_t wanted, std::uint32_t& added);
  // Frees a chain from `first` to its end. A chain that loops or leaves the volume is freed
  // up to that point and gives fat_internal_error.
  fat_result release_chain(std::uint32_t first);
  // Makes `last` the end of its chain and frees what followed it.
  fat_result cut_after(std::uint32_t last);

  // Free clusters, counted from the free map (built on first need by one pass over the FAT).
  fat_result free_count(std::uint32_t& count);
  // Values read from FSInfo: a hint in range is where the next allocation starts looking.
  void seed_hint(std::uint32_t next_free);
  std::uint32_t hint() const { return hint_; }
  // The FSInfo values changed since the last call to clear_changed().
  bool changed() const { return changed_; }
  void clear_changed() { changed_ = false; }
  // Forgets the free map (the FAT was changed behind the table, e.g. by a repair).
  void forget_map();

 private:
  fat_result load_map();
  void mark(std::uint32_t cluster, bool used);
  bool in_use(std::uint32_t cluster) const {
    const std::uint32_t bit = cluster - 2;
    return ((used_[bit / 64] >> (bit % 64)) & 1u) != 0;
  }
  // Writes an entry without looking at its old value or the free map.
  fat_result store(std::uint32_t cluster, std::uint32_t value);
  fat_result entry_location(std::uint32_t cluster, std::uint32_t& sector,
                            std::uint32_t& offset) const;

  block_cache& cache_;
  const volume_geometry& geometry_;
  std::uint32_t end_min_;
  std::uint32_t end_mark_;
  std::uint32_t bad_mark_;
  bool map_loaded_ = false;
  std::vector<std::uint64_t> used_;  // bit per data cluster, 1 = in use
  std::uint32_t free_ = 0;
  std::uint32_t hint_ = 0;  // the last cluster allocated; 0: start at cluster 2
  bool changed_ = false;
};

}  // namespace zq5::securedisk

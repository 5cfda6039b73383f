// SPDX-License-Identifier: Apache-2.0
// Directories of a mounted volume: finding, adding and erasing entries, and listing.
//
// A directory is named by its start cluster; 0 is the root (the fixed root area of FAT12/16,
// the root cluster of FAT32). Each directory in use gets an index, built by one pass over its
// entries and kept current by every change made here: its clusters, its names (long names and
// aliases, case folded), its short names and its free entry runs. A lookup, a create or an
// alias search therefore never reads the directory again. Indexes of directories not used
// lately are dropped to bound memory.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "securedisk/block_cache.h"
#include "securedisk/fat_engine.h"
#include "securedisk/fat_names.h"
#include "securedisk/fat_table.h"

namespace zq5::securedisk {

using raw_entry = std::array<std::uint8_t, 32>;

struct found_entry {
  std::uint32_t index = 0;        // the short entry
  std::uint32_t first_index = 0;  // first long-name entry of its set (= index without one)
  raw_entry raw{};                // the short entry as stored
};

class directory_table {
 public:
  // At most this many directory indexes are kept.
  static constexpr std::size_t kept_indexes = 32;

  directory_table(block_cache& cache, fat_table& table, const volume_geometry& geometry);
  ~directory_table();
  directory_table(const directory_table&) = delete;
  directory_table& operator=(const directory_table&) = delete;

  // The entry named `name` (by long name or short name, case folded): fat_no_file when absent.
  fat_result find(std::uint32_t directory, const entry_name& name, found_entry& out);
  // The entry of a subdirectory whose start cluster is `cluster`, with its listed name (long
  // name if present, else the 8.3 name) in code page 437.
  fat_result find_cluster(std::uint32_t directory, std::uint32_t cluster, found_entry& out,
                          std::string& name);
  // Writes an entry set for `name`: the long-name entries when needed, then `model` as the
  // short entry with its name (or alias) and case flags filled in. The set takes the first
  // free run of entries long enough, else the directory grows by a zeroed cluster (the fixed
  // root cannot: fat_denied); fat_denied too when no alias is free.
  fat_result add(std::uint32_t directory, const entry_name& name, const raw_entry& model,
                 found_entry& out);
  // Marks an entry set deleted.
  fat_result erase(std::uint32_t directory, const found_entry& entry);
  fat_result read_entry(std::uint32_t directory, std::uint32_t index, raw_entry& out);
  // Rewrites a short entry in place (its name must not change).
  fat_result write_entry(std::uint32_t directory, std::uint32_t index, const raw_entry& entry);
  // True when the directory holds nothing but its dot entries.
  fat_result is_empty(std::uint32_t directory, bool& empty);
  // The next listed entry at or after `index` (deleted entries and the volume label skipped);
  // `index` moves past it. At the end `info` gets an empty short name.
  fat_result list_next(std::uint32_t directory, std::uint32_t& index, fat_file_info& info);
  // Fills a new directory's first cluster: "." (itself) and ".." (parent, 0 for the root),
  // the rest zero, stamped with `stamp` (FAT date high, time low).
  fat_result start_directory(std::uint32_t cluster, std::uint32_t parent, std::uint32_t stamp);

  // Drops the index of a directory (it was removed) or of all directories.
  void forget(std::uint32_t directory);
  void forget_all();

 private:
  struct index;
  fat_result index_of(std::uint32_t directory, index*& out);
  fat_result build(std::uint32_t directory, index& ix);
  fat_result locate(const index& ix, std::uint32_t entry, std::uint32_t& sector,
                    std::uint32_t& offset) const;
  fat_result grow(std::uint32_t directory, index& ix);

  block_cache& cache_;
  fat_table& table_;
  const volume_geometry& geometry_;
  // Most recently used first.
  std::list<std::pair<std::uint32_t, std::unique_ptr<index>>> indexes_;
};

// Start cluster recorded in a short entry.
std::uint32_t entry_cluster(const raw_entry& entry, fat_type type);
void set_entry_cluster(raw_entry& entry, std::uint32_t cluster);

}  // namespace zq5::securedisk

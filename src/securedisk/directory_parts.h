// SPDX-License-Identifier: Apache-2.0
// The pieces a directory index is made of: short-name keys, long-name sets gathered as they are
// read, runs of free entries, and entry access through the sector cache.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "securedisk/block_cache.h"
#include "securedisk/fat_engine.h"
#include "securedisk/fat_layout.h"
#include "securedisk/fat_names.h"

namespace zq5::securedisk::directory_parts {

inline constexpr std::uint32_t no_entry = 0xFFFFFFFF;
// The most entries one name takes: a long-name set of 20 and its short entry.
inline constexpr std::uint32_t max_set = ondisk::long_max_entries + 1;

struct short_hash {
  std::size_t operator()(const short_name& n) const;
};

short_name stored_name(const std::uint8_t* entry);
// Short names compare without case: other systems may store lower-case bytes.
short_name short_key(short_name n);
bool is_long(const std::uint8_t* entry);
bool is_label(const std::uint8_t* entry);
bool is_dot(const std::uint8_t* entry);

// Gathers a long-name set entry by entry; it names the short entry that follows it when the
// orders run down to 1 without a gap and every entry carries that entry's checksum.
class long_set {
 public:
  void reset() { count_ = next_ = 0; }
  void feed(const std::uint8_t* entry);
  // The set's length when it names `short_entry`, else 0; `name` gets the long name.
  std::uint32_t name_for(const std::uint8_t* short_entry, std::u16string& name) const;

 private:
  std::uint32_t count_ = 0;
  std::uint32_t next_ = 0;  // order expected next; 0 when the set is complete or absent
  std::uint8_t checksum_ = 0;
  std::array<std::uint16_t, 260> units_{};
};

// Runs of free entries. Each run is also listed under every length up to max_set that it can
// hold, so the first run (by position) long enough for a set is found at once. A run is listed
// at most once per free entry, so the lists stay bounded by the directory's size.
class free_runs {
 public:
  // Adds free entries [start, start + length), joining neighbouring runs.
  void add(std::uint32_t start, std::uint32_t length);
  // The start of the first run of at least `length` (1..max_set) entries, or no_entry.
  std::uint32_t first_fit(std::uint32_t length) const;
  // Takes `length` entries from the front of the run that starts at `start`.
  void take(std::uint32_t start, std::uint32_t length);

 private:
  using run_map = std::map<std::uint32_t, std::uint32_t>;  // start -> length
  run_map::iterator drop(run_map::iterator it);

  run_map runs_;
  std::array<std::set<std::uint32_t>, max_set> fit_;  // fit_[k]: runs longer than k
};

// The entries of one directory as sectors of the cache.
class entry_io {
 public:
  entry_io(block_cache& cache, const volume_geometry& g, const std::vector<std::uint32_t>& clusters,
           std::uint32_t capacity)
      : cache_(cache), g_(g), clusters_(clusters), capacity_(capacity) {}

  fat_result place(std::uint32_t entry, std::uint32_t& sector, std::uint32_t& offset) const;
  // An entry's bytes, valid until the next use of the cache; a sector read from the disk
  // brings the rest of its cluster (or of the fixed root) in the same request.
  const std::uint8_t* read(std::uint32_t entry, fat_result& r);
  // As read(), and its sector is marked changed.
  std::uint8_t* change(std::uint32_t entry, fat_result& r);

  // Visits the listed entries from `from` (short entries but the volume label) with the
  // length of their long-name sets and their long names, until `visit` returns true; `next`
  // is then the entry after it, else where the directory ends.
  template <class Visit>
  fat_result walk(std::uint32_t from, std::uint32_t& next, Visit visit) {
    long_set set;
    std::u16string long_name;
    for (std::uint32_t i = from; i < capacity_; ++i) {
      fat_result r = fat_ok;
      const std::uint8_t* e = read(i, r);
      if (e == nullptr) return r;
      if (e[0] == ondisk::entry_end_marker) {
        next = i;
        return fat_ok;
      }
      if (e[0] == ondisk::entry_free_marker || is_label(e)) {
        set.reset();
      } else if (is_long(e)) {
        set.feed(e);
      } else {
        const std::uint32_t longs = set.name_for(e, long_name);
        set.reset();
        if (visit(i, e, longs, long_name)) {
          next = i + 1;
          return fat_ok;
        }
      }
    }
    next = capacity_;
    return fat_ok;
  }

 private:
  block_cache& cache_;
  const volume_geometry& g_;
  const std::vector<std::uint32_t>& clusters_;
  std::uint32_t capacity_;
};

}  // namespace zq5::securedisk::directory_parts

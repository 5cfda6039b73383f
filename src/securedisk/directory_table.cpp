// SPDX-License-Identifier: Apache-2.0
// Directories: an index per directory (clusters, names, short names, free runs) built by one
// pass and kept current by every change, so that lookups and creates never re-read the entries.
#include "securedisk/directory_table.h"

#include <algorithm>
#include <cstring>

#include "crypto/byte_order.h"
#include "securedisk/directory_parts.h"
#include "securedisk/fat_layout.h"

namespace zq5::securedisk {

using directory_parts::entry_io;
using directory_parts::free_runs;
using directory_parts::is_dot;
using directory_parts::is_label;
using directory_parts::is_long;
using directory_parts::long_set;
using directory_parts::max_set;
using directory_parts::no_entry;
using directory_parts::short_hash;
using directory_parts::short_key;
using directory_parts::stored_name;

namespace {

namespace od = ondisk;

// Tries 1 to 99 follow the published alias rule; the decimal tails after them cover more names
// than a directory can hold, so the search fails only when no alias is free.
constexpr std::uint32_t first_decimal_try = 100;
// Both ends of the decimal range are tried, so it spans max_directory_entries + 1 tails.
constexpr std::uint32_t last_alias_try = first_decimal_try + od::max_directory_entries;

// Index values: the short entry's position (below 65536) and the length of its long-name set.
std::uint32_t pack(std::uint32_t entry, std::uint32_t longs) {
  // The position takes the low 16 bits and the count the bits above. Entry 7 with two long-name
  // entries packs to 0x20007, from which find gets index 7 and first_index 7 - 2 = 5.
  return entry | longs << 16;
}
std::uint32_t packed_entry(std::uint32_t v) {
  return v & 0xFFFF;
}

}  // namespace

struct directory_table::index {
  // In chain order, so an entry's position divided by the entries per cluster picks its cluster
  // here. grow appends to the back.
  std::vector<std::uint32_t> clusters;  // empty for the fixed root
  std::uint32_t capacity = 0;           // entries
  // Entries from here on are free space whatever bytes they hold; add moves this forward when a
  // set reaches it.
  std::uint32_t end = 0;                // the first end marker, or capacity
  // Judged by the first byte of an entry alone. It stays 0 when nothing follows the end marker,
  // and add then writes no extra marker.
  std::uint32_t junk_end = 0;           // past the end marker: one past the last entry not zeroed
  std::uint32_t live = 0;               // entries other than dot entries and the volume label
  // Folded long name, or the folded 8.3 text for an entry without one, mapped to a packed value.
  std::unordered_map<std::u16string, std::uint32_t> names;
  // Holds aliases as well as plain 8.3 names, so a count of zero here means that a short name is
  // free.
  std::unordered_map<short_name, std::uint32_t, short_hash> shorts;
  free_runs runs;
  // Per 8.3 base, the decimal tail to try first (the one after the last given).
  std::unordered_map<short_name, std::uint32_t, short_hash> decimal_next;

  // A short name for `name` with a numeric tail that no entry uses. Aliases are made of
  // upper-case bytes already: they are their own keys.
  bool pick_alias(const entry_name& name, short_name& alias) {
    for (std::uint32_t attempt = 1; attempt < first_decimal_try; ++attempt) {
      alias = alias_for(name, attempt);
      if (shorts.count(alias) == 0) return true;
    }
    // Decimal tails are searched from where the last search for this base stopped, wrapping
    // around, so similar names never rescan the tails given before.
    std::uint32_t& next = decimal_next[name.base];
    // A base seen for the first time starts at 0, and giving out last_alias_try leaves the value
    // one past the range. Both restart at 100.
    if (next < first_decimal_try || next > last_alias_try) next = first_decimal_try;
    std::uint32_t attempt = next;
    // k only counts the tries, so that each tail is tested once; attempt is the tail itself and
    // may start in the middle of the range.
    for (std::uint32_t k = first_decimal_try; k <= last_alias_try; ++k) {
      alias = alias_for(name, attempt);
      if (shorts.count(alias) == 0) {
        // next refers into decimal_next, so this is remembered for the base: after tail 100 is
        // given, the next search begins at 101.
        next = attempt + 1;
        return true;
      }
      attempt = attempt == last_alias_try ? first_decimal_try : attempt + 1;
    }
    // Every tail is in use; add turns this into fat_denied.
    return false;
  }

  // Shared by build and add, so an entry is indexed the same way whether it was read from disk or
  // just written. raw must be a short entry; longs of 0 means that long_name is ignored.
  void add_names(std::uint32_t entry, const std::uint8_t* raw, const std::u16string& long_name,
                 std::uint32_t longs) {
    const std::uint32_t value = pack(entry, longs);
    const short_name name = stored_name(raw);
    // When two entries fold to the same name the later one replaces the earlier, while for short
    // names below emplace keeps the first.
    names.insert_or_assign(fold_name(longs != 0 ? std::u16string_view(long_name)
                                                : short_name_text(name, raw[od::entry_case])),
                           value);
    shorts.emplace(short_key(name), value);
    if (!is_dot(raw)) ++live;
  }
  void drop_names(std::uint32_t entry, const std::uint8_t* raw, const std::u16string& long_name,
                  std::uint32_t longs) {
    const short_name name = stored_name(raw);
    const auto n = names.find(fold_name(longs != 0 ? std::u16string_view(long_name)
                                                   : short_name_text(name, raw[od::entry_case])));
    // With duplicate names the map may point to another entry. Comparing positions keeps that
    // entry reachable when this one goes.
    if (n != names.end() && packed_entry(n->second) == entry) names.erase(n);
    const auto s = shorts.find(short_key(name));
    if (s != shorts.end() && packed_entry(s->second) == entry) shorts.erase(s);
    // The zero test keeps the unsigned count from wrapping to a huge value, which would make an
    // empty directory look full to is_empty.
    if (!is_dot(raw) && live != 0) --live;
  }
};

directory_table::directory_table(block_cache& cache, fat_table& table,
                                 const volume_geometry& geometry)
    : cache_(cache), table_(table), geometry_(geometry) {}

directory_table::~directory_table() = default;

namespace {

// The FAT32 root may be named by its cluster as well as by 0; one index serves both.
std::uint32_t directory_key(const volume_geometry& g, std::uint32_t directory) {
  // With a root cluster of 2, both 0 and 2 give 0 on FAT32. On FAT12 and FAT16 the value passes
  // through unchanged.
  return g.type == fat32 && directory == g.root_cluster ? 0 : directory;
}

}  // namespace

fat_result directory_table::locate(const index& ix, std::uint32_t entry, std::uint32_t& sector,
                                   std::uint32_t& offset) const {
  return entry_io(cache_, geometry_, ix.clusters, ix.capacity).place(entry, sector, offset);
}

// Expects a newly constructed index. It first settles the extent, from the fixed root size or by
// following the FAT chain, then classifies the entries sector by sector. On failure ix is left
// half filled, and index_of throws it away.
fat_result directory_table::build(std::uint32_t directory, index& ix) {
  if (directory == 0 && geometry_.type != fat32) {
    ix.capacity = geometry_.root_entries;
    const std::uint32_t per_sector = geometry_.sector_size / od::entry_size;
    // The pass below handles whole sectors, so a partly used last sector would carry it past
    // capacity. With 512-byte sectors of 16 entries, a root of 512 entries fills 32 sectors, while
    // 500 is refused.
    if (ix.capacity == 0 || ix.capacity % per_sector != 0 ||
        ix.capacity > od::max_directory_entries) {
      return fat_internal_error;
    }
  } else {
    // A chain longer than the largest directory, or than the volume, loops or is damaged.
    const std::uint32_t per_cluster = geometry_.cluster_bytes() / od::entry_size;
    // At least 1, so that a cluster with room for more entries than the maximum does not bring the
    // limit down to 0.
    const std::uint32_t limit =
        std::min(std::max<std::uint32_t>(1, od::max_directory_entries / per_cluster),
                 geometry_.cluster_count);
    std::uint32_t cluster = directory == 0 ? geometry_.root_cluster : directory;
    while (cluster != 0) {
      // The size is tested before the push, so a chain that loops back on itself stops after limit
      // clusters instead of running forever.
      if (!geometry_.is_cluster(cluster) || ix.clusters.size() >= limit) {
        return fat_internal_error;
      }
      ix.clusters.push_back(cluster);
      const fat_result r = table_.next(cluster, cluster);
      if (r != fat_ok) return r;
    }
    ix.capacity = static_cast<std::uint32_t>(ix.clusters.size()) * per_cluster;
  }

  const std::uint32_t per_sector = geometry_.sector_size / od::entry_size;
  // Equal to capacity means that no end marker has been seen yet. past_end below depends on this
  // being set before the pass.
  ix.end = ix.capacity;
  long_set set;
  std::u16string long_name;
  std::uint32_t run_start = no_entry;
  // at is one past the run: free entries 5 to 8 are closed at 9 and added as start 5, length 4.
  // Without an open run this does nothing.
  const auto close_run = [&](std::uint32_t at) {
    if (run_start != no_entry) ix.runs.add(run_start, at - run_start);
    run_start = no_entry;
  };
  entry_io io(cache_, geometry_, ix.clusters, ix.capacity);
  for (std::uint32_t first = 0; first < ix.capacity; first += per_sector) {
    fat_result r = fat_ok;
    // One read per sector: the pointer to its first entry serves all per_sector entries in the
    // inner loop.
    const std::uint8_t* bytes = io.read(first, r);
    if (bytes == nullptr) return r;
    for (std::uint32_t i = first; i < first + per_sector; ++i) {
      const std::uint8_t* e = bytes + (i - first) * od::entry_size;
      // Taken before end is set, so the marker itself is handled as the first free entry. With a
      // marker at 10 and a non-zero entry at 12, end becomes 10 and junk_end 13.
      const bool past_end = ix.end < ix.capacity;
      if (past_end || e[0] == od::entry_end_marker) {
        if (!past_end) ix.end = i;
        if (e[0] != od::entry_end_marker) ix.junk_end = i + 1;
        if (run_start == no_entry) run_start = i;
        continue;
      }
      if (e[0] == od::entry_free_marker) {
        // A deleted entry breaks a long-name set: pieces collected before it must not join a short
        // entry that follows it.
        set.reset();
        if (run_start == no_entry) run_start = i;
        continue;
      }
      // An entry in use ends the free run, whether it is a long-name piece, a label or a short
      // entry.
      close_run(i);
      if (is_long(e)) {
        set.feed(e);
      } else {
        // long_name goes in by reference and is read only inside add_names, after name_for has
        // filled it, so the order in which the arguments are evaluated does not matter.
        if (!is_label(e)) ix.add_names(i, e, long_name, set.name_for(e, long_name));
        // Done for a label too, so that the next short entry cannot inherit pieces that stood
        // before this one.
        set.reset();
      }
    }
  }
  // The run still open here is the free tail, usually everything from the end marker to the end of
  // the last cluster.
  close_run(ix.capacity);
  return fat_ok;
}

// Returns the cached index or builds one, and moves it to the front. directory must already have
// gone through directory_key, or the FAT32 root could get two indexes that drift apart. The
// pointer belongs to indexes_ and is good until that index is forgotten or dropped.
fat_result directory_table::index_of(std::uint32_t directory, index*& out) {
  for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
    if (it->first == directory) {
      // Relinks the list node without moving the index, so pointers to it stay valid.
      indexes_.splice(indexes_.begin(), indexes_, it);
      out = indexes_.front().second.get();
      return fat_ok;
    }
  }
  // Built outside the list, so a failed build neither leaves a partial index behind nor pushes out
  // a good one.
  auto built = std::make_unique<index>();
  if (const fat_result r = build(directory, *built); r != fat_ok) return r;
  indexes_.emplace_front(directory, std::move(built));
  // The new index is at the front, so the one dropped is the least recently used of the others.
  if (indexes_.size() > kept_indexes) indexes_.pop_back();
  out = indexes_.front().second.get();
  return fat_ok;
}

// Adds one zeroed cluster to the directory. fat_denied means that ix is unchanged and still right;
// after other errors clusters may already name the new cluster while capacity does not count it,
// which is why add forgets the index.
fat_result directory_table::grow(std::uint32_t directory, index& ix) {
  const std::uint32_t per_cluster = geometry_.cluster_bytes() / od::entry_size;
  if ((directory == 0 && geometry_.type != fat32) || ix.clusters.empty() ||
      ix.capacity + per_cluster > od::max_directory_entries) {
    return fat_denied;
  }
  std::uint32_t cluster = 0;
  if (const fat_result r = table_.allocate(ix.clusters.back(), cluster); r != fat_ok) return r;
  // Nothing in ix has changed yet, so add can report this without dropping the index.
  if (cluster == 0) return fat_denied;
  ix.clusters.push_back(cluster);
  const std::uint32_t first = geometry_.cluster_sector(cluster);
  // The zeroed cluster reaches the disk now, before the FAT link to it: a cut never leaves
  // a directory whose chain runs into stale bytes.
  const std::vector<std::uint8_t> zeros(geometry_.cluster_bytes(), 0);
  if (const fat_result r = cache_.write_through(first, geometry_.cluster_sectors, zeros.data());
      r != fat_ok) {
    return r;
  }
  for (std::uint32_t s = 0; s < geometry_.cluster_sectors; ++s) {
    if (cache_.fresh(first + s, sector_role::directory) == nullptr) return cache_.error();
  }
  // Added before capacity changes, because the old capacity is the position of the first new
  // entry. end needs no update: in a directory that was full it equals the old capacity, which is
  // now the first zeroed entry.
  ix.runs.add(ix.capacity, per_cluster);
  ix.capacity += per_cluster;
  return fat_ok;
}

// Looks in the long and displayed names first, then in the aliases, and reads the entry back to
// check that it is still a live short entry. Only the kind of entry is checked, not its name.
fat_result directory_table::find(std::uint32_t directory, const entry_name& name,
                                 found_entry& out) {
  directory = directory_key(geometry_, directory);
  // The second round works on a rebuilt index. If that one fails the check as well, the result is
  // fat_internal_error rather than an endless loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    index* ix = nullptr;
    if (const fat_result r = index_of(directory, ix); r != fat_ok) return r;
    std::uint32_t value = no_entry;
    // Dot names are looked up by their short form alone.
    if (!name.dot && !name.dot_dot) {
      const auto n = ix->names.find(fold_name(name.long_name));
      if (n != ix->names.end()) value = n->second;
    }
    // A base that needs a tail is only the stem of an alias, so a match on it could be a different
    // file.
    if (value == no_entry && !name.needs_tail) {
      const auto s = ix->shorts.find(short_key(name.base));
      if (s != ix->shorts.end()) value = s->second;
    }
    if (value == no_entry) return fat_no_file;
    out.index = packed_entry(value);
    out.first_index = out.index - (value >> 16);
    if (const fat_result r = read_entry(directory, out.index, out.raw); r != fat_ok) return r;
    const std::uint8_t* e = out.raw.data();
    if (e[0] != od::entry_end_marker && e[0] != od::entry_free_marker && !is_long(e) &&
        !is_label(e)) {
      return fat_ok;
    }
    // The entries changed behind the index (a discarded write-back): index them again.
    forget(directory);
  }
  return fat_internal_error;
}

// Picks a short name, finds room, writes the set and updates the index last. It does not check
// whether the name is already there, so a caller that needs unique names calls find first.
fat_result directory_table::add(std::uint32_t directory, const entry_name& name,
                                const raw_entry& model, found_entry& out) {
  if (name.dot || name.dot_dot) return fat_invalid_name;
  directory = directory_key(geometry_, directory);
  index* ix = nullptr;
  if (const fat_result r = index_of(directory, ix); r != fat_ok) return r;

  short_name alias = name.base;
  // Another entry already uses the plain 8.3 form, so this one needs a tail even if its name would
  // fit.
  const bool taken = ix->shorts.count(short_key(alias)) != 0;
  if ((name.needs_tail || taken) && !ix->pick_alias(name, alias)) return fat_denied;
  // An alias differs from the name asked for, so the long entries must carry the real name. A long
  // entry holds 13 UTF-16 units: a name of 20 units takes two of them plus the short entry, three
  // in all.
  const bool with_long = name.needs_long || name.needs_tail || taken;
  const std::uint32_t longs = with_long ? long_entry_count(name.long_name) : 0;
  const std::uint32_t total = longs + 1;

  std::uint32_t start = ix->runs.first_fit(total);
  // One cluster may not be enough. A 512-byte cluster holds 16 entries, while the longest name
  // needs 20 long entries and a short one.
  while (start == no_entry) {
    if (const fat_result r = grow(directory, *ix); r != fat_ok) {
      // Denied growth leaves the index true to the disk; other failures may not.
      if (r != fat_denied) forget(directory);
      return r;
    }
    start = ix->runs.first_fit(total);
  }

  raw_entry entry = model;
  std::memcpy(entry.data() + od::entry_name, alias.data(), alias.size());
  // The case flags describe a plain 8.3 name. With long entries the long name already keeps the
  // case.
  entry[od::entry_case] = with_long ? 0 : name.case_flags;
  // Taken over the final alias, since each long entry stores it to show which short entry it
  // belongs to.
  const std::uint8_t checksum = short_name_checksum(alias.data());
  const std::uint32_t last = start + longs;
  // Past the end marker an earlier system may have left stale entries: a new end marker after
  // the set keeps them hidden.
  const bool mark_end = last + 1 >= ix->end && last + 1 < ix->junk_end;
  entry_io io(cache_, geometry_, ix->clusters, ix->capacity);
  // With end 10, junk_end 20 and a set of three at 10 to 12, the loop runs on to 13 and puts the
  // marker there. With junk_end 13 nothing stale follows, and it stops at 12.
  for (std::uint32_t i = start; i <= last + (mark_end ? 1 : 0); ++i) {
    fat_result r = fat_ok;
    std::uint8_t* e = io.change(i, r);
    if (e == nullptr) {
      // Earlier entries of the set may already be changed in the cache while the index still calls
      // them free.
      forget(directory);
      return r;
    }
    if (i < last) {
      // Pieces are stored last part first. With start 4 and last 6, entry 4 gets number 2 and is
      // flagged as the start of the set, entry 5 gets number 1, and entry 6 is the short entry.
      fill_long_entry(e, name.long_name, last - i, i == start, checksum);
    } else if (i == last) {
      std::memcpy(e, entry.data(), entry.size());
    } else {
      e[0] = od::entry_end_marker;
    }
  }
  ix->runs.take(start, total);
  // A set that filled a hole before the marker leaves end alone.
  if (last >= ix->end) ix->end = last + 1;
  ix->add_names(last, entry.data(), name.long_name, longs);
  out.index = last;
  out.first_index = start;
  out.raw = entry;
  return fat_ok;
}

// Takes positions as find, add or find_cluster returned them. All reading and checking comes
// before the first change, so an early error leaves the directory and its index as they were.
fat_result directory_table::erase(std::uint32_t directory, const found_entry& entry) {
  directory = directory_key(geometry_, directory);
  index* ix = nullptr;
  if (const fat_result r = index_of(directory, ix); r != fat_ok) return r;
  // The order of the tests matters: first_index is known not to exceed index before the
  // subtraction, which could otherwise wrap.
  if (entry.index >= ix->capacity || entry.first_index > entry.index ||
      entry.index - entry.first_index >= max_set) {
    return fat_internal_error;
  }
  // The set's entries come back from the cache (their sectors are about to be changed) to
  // find the names the index holds for them.
  entry_io io(cache_, geometry_, ix->clusters, ix->capacity);
  raw_entry short_entry{};
  long_set set;
  for (std::uint32_t i = entry.first_index; i <= entry.index; ++i) {
    fat_result r = fat_ok;
    const std::uint8_t* e = io.read(i, r);
    if (e == nullptr) return r;
    if (i < entry.index) {
      set.feed(e);
    } else {
      std::memcpy(short_entry.data(), e, short_entry.size());
    }
  }
  const std::uint8_t* s = short_entry.data();
  // The position no longer holds a short entry, so the caller's found_entry is out of date.
  if (s[0] == od::entry_end_marker || s[0] == od::entry_free_marker || is_long(s)) {
    return fat_internal_error;
  }
  std::u16string long_name;
  std::uint32_t longs = set.name_for(s, long_name);
  // A count that differs from the caller's range means that the long name is not used; the entry
  // is then looked up by its 8.3 text.
  if (longs != entry.index - entry.first_index) longs = 0;
  ix->drop_names(entry.index, s, long_name, longs);

  for (std::uint32_t i = entry.first_index; i <= entry.index; ++i) {
    fat_result r = fat_ok;
    std::uint8_t* e = io.change(i, r);
    if (e == nullptr) {
      // The names are gone from the index but part of the set may still be unmarked, so the index
      // is rebuilt on next use.
      forget(directory);
      return r;
    }
    e[0] = od::entry_free_marker;
  }
  // Positions 4 to 6 go back as start 4, length 3, ready for the next add.
  ix->runs.add(entry.first_index, entry.index - entry.first_index + 1);
  return fat_ok;
}

fat_result directory_table::read_entry(std::uint32_t directory, std::uint32_t position,
                                       raw_entry& out) {
  directory = directory_key(geometry_, directory);
  index* ix = nullptr;
  if (const fat_result r = index_of(directory, ix); r != fat_ok) return r;
  fat_result r = fat_ok;
  const std::uint8_t* e = entry_io(cache_, geometry_, ix->clusters, ix->capacity).read(position, r);
  // On failure out keeps its old contents and r carries the error.
  if (e != nullptr) std::memcpy(out.data(), e, out.size());
  return r;
}

fat_result directory_table::write_entry(std::uint32_t directory, std::uint32_t position,
                                        const raw_entry& entry) {
  directory = directory_key(geometry_, directory);
  index* ix = nullptr;
  if (const fat_result r = index_of(directory, ix); r != fat_ok) return r;
  fat_result r = fat_ok;
  std::uint8_t* e = entry_io(cache_, geometry_, ix->clusters, ix->capacity).change(position, r);
  if (e == nullptr) return r;
  // Compared before the copy, while e still shows the stored name.
  const bool renamed = std::memcmp(e, entry.data(), od::entry_name_length) != 0 ||
                       e[od::entry_case] != entry[od::entry_case];
  std::memcpy(e, entry.data(), entry.size());
  // A changed name or case is not what this call is for; the index is rebuilt rather than
  // left wrong.
  if (renamed) forget(directory);
  return fat_ok;
}

fat_result directory_table::is_empty(std::uint32_t directory, bool& empty) {
  index* ix = nullptr;
  if (const fat_result r = index_of(directory_key(geometry_, directory), ix); r != fat_ok) {
    return r;
  }
  // Answered from the count that build, add and erase maintain, without reading entries.
  empty = ix->live == 0;
  return fat_ok;
}

namespace {

// A listed entry's names: the long name in code page 437 when there is one that converts,
// and the 8.3 name as shown.
void fill_info(const std::uint8_t* e, const std::u16string& long_name, std::uint32_t longs,
               fat_file_info& info) {
  info = fat_file_info{};
  info.size = crypto::get_le32(e + od::entry_file_size);
  info.date = crypto::get_le16(e + od::entry_written_date);
  info.time = crypto::get_le16(e + od::entry_written_time);
  info.attr = e[od::entry_attributes];
  const std::string shown = short_name_display(stored_name(e), e[od::entry_case]);
  // The buffer was cleared above, so copying at most its size less one keeps the text terminated.
  std::memcpy(info.short_name, shown.data(), std::min(shown.size(), sizeof info.short_name - 1));
  if (longs != 0) long_name_to_cp437(long_name, info.long_name, sizeof info.long_name);
}

}  // namespace

fat_result directory_table::list_next(std::uint32_t directory, std::uint32_t& position,
                                      fat_file_info& info) {
  // Cleared first, so that when the walk finds nothing the empty short name tells the caller that
  // the listing is over.
  info = fat_file_info{};
  index* ix = nullptr;
  if (const fat_result r = index_of(directory_key(geometry_, directory), ix); r != fat_ok) {
    return r;
  }
  entry_io io(cache_, geometry_, ix->clusters, ix->capacity);
  return io.walk(position, position,
                 [&](std::uint32_t, const std::uint8_t* e, std::uint32_t longs,
                     const std::u16string& long_name) {
                   fill_info(e, long_name, longs, info);
                   // Stops the walk at the first listed entry, with position left just past it for
                   // the next call.
                   return true;
                 });
}

fat_result directory_table::find_cluster(std::uint32_t directory, std::uint32_t cluster,
                                         found_entry& out, std::string& name) {
  index* ix = nullptr;
  if (const fat_result r = index_of(directory_key(geometry_, directory), ix); r != fat_ok) {
    return r;
  }
  entry_io io(cache_, geometry_, ix->clusters, ix->capacity);
  bool found = false;
  std::uint32_t next = 0;
  const fat_result r =
      io.walk(0, next,
              [&](std::uint32_t i, const std::uint8_t* e, std::uint32_t longs,
                  const std::u16string& long_name) {
                // Overwritten for each entry visited, so out means something only when the result
                // is fat_ok.
                std::memcpy(out.raw.data(), e, out.raw.size());
                // Dot entries are skipped because they carry the cluster of this directory or its
                // parent, not of a child.
                if ((e[od::entry_attributes] & od::attr_directory) == 0 || is_dot(e) ||
                    entry_cluster(out.raw, geometry_.type) != cluster) {
                  return false;
                }
                out.index = i;
                out.first_index = i - longs;
                fat_file_info info;
                fill_info(e, long_name, longs, info);
                name = info.long_name[0] != '\0' ? info.long_name : info.short_name;
                // The assignment yields true, which also ends the walk.
                return found = true;
              });
  if (r != fat_ok) return r;
  return found ? fat_ok : fat_no_file;
}

// Prepares the cluster only. The caller still has to add the entry that names it to the parent.
fat_result directory_table::start_directory(std::uint32_t cluster, std::uint32_t parent,
                                            std::uint32_t stamp) {
  if (!geometry_.is_cluster(cluster)) return fat_internal_error;
  // The cluster was free: an index that still counts it (a removed directory, or one whose
  // chain the FAT calls free) no longer describes the disk.
  indexes_.remove_if([&](const auto& held) {
    const auto& c = held.second->clusters;
    return held.first == cluster || std::find(c.begin(), c.end(), cluster) != c.end();
  });
  // Makes ".." store 0 for a root parent, as FAT expects even when the FAT32 root has a real
  // cluster number.
  parent = directory_key(geometry_, parent);
  const std::uint32_t first = geometry_.cluster_sector(cluster);
  for (std::uint32_t s = 0; s < geometry_.cluster_sectors; ++s) {
    std::uint8_t* bytes = cache_.fresh(first + s, sector_role::directory);
    if (bytes == nullptr) return cache_.error();
    // Later sectors stay zeroed; only the first one receives the two dot entries.
    if (s != 0) continue;
    for (std::uint32_t k = 0; k < 2; ++k) {
      raw_entry e{};
      std::memcpy(e.data(), k == 0 ? ".          " : "..         ", od::entry_name_length);
      e[od::entry_attributes] = od::attr_directory;
      // A stamp of 0x12345678 stores 0x5678 as the time and 0x1234 as the date.
      crypto::put_le16(stamp & 0xFFFF, e.data() + od::entry_created_time);
      crypto::put_le16(stamp >> 16, e.data() + od::entry_created_date);
      crypto::put_le16(stamp & 0xFFFF, e.data() + od::entry_written_time);
      crypto::put_le16(stamp >> 16, e.data() + od::entry_written_date);
      set_entry_cluster(e, k == 0 ? cluster : parent);
      std::memcpy(bytes + k * od::entry_size, e.data(), e.size());
    }
  }
  return fat_ok;
}

// Destroys the index, so a pointer obtained from index_of must be fetched again afterwards, as
// find does on its second round. Entries in the cache are not touched.
void directory_table::forget(std::uint32_t directory) {
  directory = directory_key(geometry_, directory);
  indexes_.remove_if([&](const auto& held) { return held.first == directory; });
}

void directory_table::forget_all() {
  indexes_.clear();
}

std::uint32_t entry_cluster(const raw_entry& entry, fat_type type) {
  const std::uint32_t low = crypto::get_le16(entry.data() + od::entry_cluster_low);
  // The high half counts only on FAT32: halves 1 and 2 give 0x10002 there and plain 2 on FAT12 or
  // FAT16.
  const std::uint32_t high =
      type == fat32 ? crypto::get_le16(entry.data() + od::entry_cluster_high) : 0;
  return high << 16 | low;
}

void set_entry_cluster(raw_entry& entry, std::uint32_t cluster) {
  // Written for every FAT type; cluster numbers on FAT12 and FAT16 fit in 16 bits, so the high
  // half is 0 there.
  crypto::put_le16(cluster >> 16, entry.data() + od::entry_cluster_high);
  crypto::put_le16(cluster & 0xFFFF, entry.data() + od::entry_cluster_low);
}

}  // namespace zq5::securedisk

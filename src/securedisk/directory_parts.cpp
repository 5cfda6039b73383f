// SPDX-License-Identifier: Apache-2.0
// Short-name keys, long-name sets as read, free entry runs, entry access.
#include "securedisk/directory_parts.h"

#include <algorithm>
#include <cstring>

namespace zq5::securedisk::directory_parts {

namespace od = ondisk;

std::size_t short_hash::operator()(const short_name& n) const {
  // The 11 bytes as two words, mixed by multiplication (a Fibonacci hash).
  std::uint64_t low = 0;
  // The three remaining bytes fill only part of this word; the zero start keeps the rest fixed, so
  // equal names hash alike.
  std::uint64_t high = 0;
  std::memcpy(&low, n.data(), 8);
  std::memcpy(&high, n.data() + 8, 3);
  const std::uint64_t h = (low ^ (high * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  // Folding the high bits down lets them influence the low bits, which a table may use alone to
  // pick a bucket.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// Returns a copy, which outlives the entry pointer when that points into the cache.
short_name stored_name(const std::uint8_t* entry) {
  short_name n;
  std::memcpy(n.data(), entry + od::entry_name, n.size());
  return n;
}

short_name short_key(short_name n) {
  for (auto& b : n) b = cp437_upper(b);
  return n;
}

bool is_long(const std::uint8_t* entry) {
  return (entry[od::entry_attributes] & od::attr_long_name_mask) == od::attr_long_name;
}

bool is_label(const std::uint8_t* entry) {
  // The long-name attribute pattern includes the volume-label bit, so long entries must be ruled
  // out first.
  return !is_long(entry) && (entry[od::entry_attributes] & od::attr_volume_label) != 0;
}

bool is_dot(const std::uint8_t* entry) {
  // All 11 padded bytes are compared, so a name that merely begins with a dot does not match.
  return std::memcmp(entry, ".          ", od::entry_name_length) == 0 ||
         std::memcmp(entry, "..         ", od::entry_name_length) == 0;
}

void long_set::feed(const std::uint8_t* entry) {
  // A set is stored highest order first: three entries carry 3 with the last flag, then 2, then 1,
  // and next_ runs 3, 2, 1, 0. A flagged entry starts a new set even in the middle of another.
  const std::uint32_t order = entry[od::long_order] & od::long_order_mask;
  if ((entry[od::long_order] & od::long_last_flag) != 0) {
    if (order == 0 || order > od::long_max_entries) return reset();
    count_ = next_ = order;
    checksum_ = entry[od::long_checksum];
  } else if (next_ == 0 || order != next_ || entry[od::long_checksum] != checksum_) {
    // After a reset next_ is 0, so the remaining entries of a broken set are dropped too until a
    // flagged one arrives.
    return reset();
  }
  take_long_entry(entry, units_);
  --next_;
}

std::uint32_t long_set::name_for(const std::uint8_t* short_entry, std::u16string& name) const {
  // The checksum ties the set to its short entry; a set left behind by a system that changed only
  // the short entry fails here. name is untouched whenever 0 is returned.
  if (count_ == 0 || next_ != 0 || short_name_checksum(short_entry) != checksum_) return 0;
  const std::size_t units = std::size_t{count_} * od::long_units_per_entry;
  std::size_t n = 0;
  while (n < units && units_[n] != 0) ++n;
  // A name that fills its last entry exactly has no terminator, so n may equal units. Twenty
  // entries of 13 units hold 260, more than a name may have, hence the upper check.
  if (n == 0 || n > od::long_max_units) return 0;
  name.assign(units_.begin(), units_.begin() + static_cast<std::ptrdiff_t>(n));
  return count_;
}

void free_runs::add(std::uint32_t start, std::uint32_t length) {
  auto next = runs_.lower_bound(start);
  // With runs 0+2 and 5+3, adding 2+3 first absorbs the run at 5 (length 6), then the one at 0,
  // leaving a single run 0+8.
  if (next != runs_.end() && next->first == start + length) {
    length += next->second;
    next = drop(next);
  }
  if (next != runs_.begin()) {
    const auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      start = previous->first;
      length += previous->second;
      drop(previous);
    }
  }
  runs_.emplace(start, length);
  // A run of 3 is entered in fit_[0] to fit_[2], answering requests for 1, 2 or 3 entries.
  for (std::uint32_t k = 0; k < std::min(length, max_set); ++k) fit_[k].insert(start);
}

std::uint32_t free_runs::first_fit(std::uint32_t length) const {
  const auto& starts = fit_[length - 1];
  return starts.empty() ? no_entry : *starts.begin();
}

// start must be the start of a run and length no more than it holds, as neither is checked. Taking
// 3 from run 10+5 leaves 13+2.
void free_runs::take(std::uint32_t start, std::uint32_t length) {
  const auto it = runs_.find(start);
  const std::uint32_t rest = it->second - length;
  drop(it);
  if (rest != 0) add(start + length, rest);
}

free_runs::run_map::iterator free_runs::drop(run_map::iterator it) {
  // The lists are cleaned before the map entry goes, because its start and length are needed to
  // find them.
  for (std::uint32_t k = 0; k < std::min(it->second, max_set); ++k) fit_[k].erase(it->first);
  return runs_.erase(it);
}

fat_result entry_io::place(std::uint32_t entry, std::uint32_t& sector,
                           std::uint32_t& offset) const {
  // An empty cluster list means the fixed root, which is one contiguous area. Otherwise, with
  // 512-byte sectors and 8 per cluster, entry 150 is at offset 192 of directory sector 9, which is
  // sector 1 of the second cluster. The shift by 5 reflects 32-byte entries.
  if (entry >= capacity_) return fat_internal_error;
  offset = (entry * od::entry_size) & (g_.sector_size - 1u);
  const std::uint32_t in_directory = entry >> (g_.sector_shift - 5);
  if (clusters_.empty()) {
    sector = g_.root_start + in_directory;
  } else {
    sector = g_.cluster_sector(clusters_[in_directory >> g_.cluster_shift]) +
             (in_directory & (g_.cluster_sectors - 1));
  }
  return fat_ok;
}

const std::uint8_t* entry_io::read(std::uint32_t entry, fat_result& r) {
  std::uint32_t sector = 0;
  std::uint32_t offset = 0;
  if (r = place(entry, sector, offset); r != fat_ok) return nullptr;
  const std::uint32_t in_directory = entry >> (g_.sector_shift - 5);
  // Read-ahead stops at the cluster's end because the next cluster may lie elsewhere on the disk:
  // from directory sector 9 in clusters of 8, 6 sectors follow. A fixed root of 512 entries spans
  // 32 sectors of 512 bytes, so its first sector brings 31 more.
  const std::uint32_t left =
      clusters_.empty() ? ((capacity_ * od::entry_size) >> g_.sector_shift) - in_directory - 1
                        : g_.cluster_sectors - 1 - (in_directory & (g_.cluster_sectors - 1));
  const std::uint8_t* bytes = cache_.read(sector, sector_role::directory, left);
  r = bytes != nullptr ? fat_ok : cache_.error();
  return bytes != nullptr ? bytes + offset : nullptr;
}

std::uint8_t* entry_io::change(std::uint32_t entry, fat_result& r) {
  std::uint32_t sector = 0;
  std::uint32_t offset = 0;
  if (r = place(entry, sector, offset); r != fat_ok) return nullptr;
  // No read-ahead is requested, so a miss fetches just this sector.
  std::uint8_t* bytes = cache_.modify(sector, sector_role::directory);
  r = bytes != nullptr ? fat_ok : cache_.error();
  return bytes != nullptr ? bytes + offset : nullptr;
}

}  // namespace zq5::securedisk::directory_parts

// SPDX-License-Identifier: Apache-2.0
// FAT entries of 12, 16 and 32 bits, chains, and the free map.
#include "securedisk/fat_table.h"

#include <bit>

#include "crypto/byte_order.h"
#include "securedisk/fat_layout.h"

namespace zq5::securedisk {

namespace {

using crypto::get_le16;
using crypto::get_le32;
using crypto::put_le16;
using crypto::put_le32;

// Byte offset of a cluster's entry from the start of the FAT.
std::uint64_t entry_offset(fat_type type, std::uint32_t cluster) {
  switch (type) {
    case fat12:
      return std::uint64_t{cluster} + cluster / 2;
    case fat16:
      return std::uint64_t{cluster} * 2;
    default:
      return std::uint64_t{cluster} * 4;
  }
}

// A FAT12 entry's 12 bits sit in the low or high part of a 16-bit word that may straddle two
// sectors.
std::uint32_t fat12_value(std::uint32_t cluster, std::uint32_t word) {
  return (cluster & 1) != 0 ? word >> 4 : word & 0xFFF;
}

}  // namespace

fat_table::fat_table(block_cache& cache, const volume_geometry& geometry)
    : cache_(cache), geometry_(geometry) {
  switch (geometry.type) {
    case fat12:
      end_min_ = ondisk::fat12_end_min;
      end_mark_ = ondisk::fat12_end;
      bad_mark_ = ondisk::fat12_bad;
      break;
    case fat16:
      end_min_ = ondisk::fat16_end_min;
      end_mark_ = ondisk::fat16_end;
      bad_mark_ = ondisk::fat16_bad;
      break;
    default:
      end_min_ = ondisk::fat32_end_min;
      end_mark_ = ondisk::fat32_end;
      bad_mark_ = ondisk::fat32_bad;
      break;
  }
}

fat_result fat_table::entry_location(std::uint32_t cluster, std::uint32_t& sector,
                                     std::uint32_t& offset) const {
  if (!geometry_.is_cluster(cluster)) return fat_internal_error;
  const std::uint64_t at = entry_offset(geometry_.type, cluster);
  sector = geometry_.fat_start + static_cast<std::uint32_t>(at >> geometry_.sector_shift);
  offset = static_cast<std::uint32_t>(at & (geometry_.sector_size - 1u));
  return fat_ok;
}

fat_result fat_table::get(std::uint32_t cluster, std::uint32_t& value) {
  std::uint32_t sector = 0;
  std::uint32_t offset = 0;
  if (entry_location(cluster, sector, offset) != fat_ok) return fat_internal_error;
  // Following a chain reads the FAT forwards: fetch a few sectors at a time.
  const std::uint8_t* p = cache_.read(sector, sector_role::fat, 7);
  if (p == nullptr) return cache_.error();
  switch (geometry_.type) {
    case fat12: {
      std::uint32_t word = p[offset];
      if (offset + 1 < geometry_.sector_size) {
        word |= std::uint32_t{p[offset + 1]} << 8;
      } else {
        const std::uint8_t* q = cache_.read(sector + 1, sector_role::fat);
        if (q == nullptr) return cache_.error();
        word |= std::uint32_t{q[0]} << 8;
      }
      value = fat12_value(cluster, word);
      return fat_ok;
    }
    case fat16:
      value = get_le16(p + offset);
      return fat_ok;
    default:
      value = get_le32(p + offset) & ondisk::fat32_mask;
      return fat_ok;
  }
}

fat_result fat_table::store(std::uint32_t cluster, std::uint32_t value) {
  std::uint32_t sector = 0;
  std::uint32_t offset = 0;
  if (entry_location(cluster, sector, offset) != fat_ok) return fat_internal_error;
  // Chains grow forwards through the FAT: fetch a few sectors at a time.
  std::uint8_t* p = cache_.modify(sector, sector_role::fat, 7);
  if (p == nullptr) return cache_.error();
  switch (geometry_.type) {
    case fat12: {
      const bool odd = (cluster & 1) != 0;
      const std::uint32_t v = value & 0xFFF;
      p[offset] = odd ? static_cast<std::uint8_t>((p[offset] & 0x0F) | ((v & 0x0F) << 4))
                      : static_cast<std::uint8_t>(v);
      std::uint8_t* high = nullptr;
      if (offset + 1 < geometry_.sector_size) {
        high = p + offset + 1;
      } else {
        high = cache_.modify(sector + 1, sector_role::fat);
        if (high == nullptr) return cache_.error();
      }
      *high = odd ? static_cast<std::uint8_t>(v >> 4)
                  : static_cast<std::uint8_t>((*high & 0xF0) | (v >> 8));
      break;
    }
    case fat16:
      put_le16(value, p + offset);
      break;
    default:
      // The top four bits of a FAT32 entry are reserved and kept as found.
      put_le32((get_le32(p + offset) & ~ondisk::fat32_mask) | (value & ondisk::fat32_mask),
               p + offset);
      break;
  }
  return fat_ok;
}

fat_result fat_table::put(std::uint32_t cluster, std::uint32_t value) {
  std::uint32_t old = 0;
  if (fat_result r = get(cluster, old); r != fat_ok) return r;
  if (fat_result r = store(cluster, value); r != fat_ok) return r;
  if ((old == ondisk::entry_free) != (value == ondisk::entry_free)) {
    // Without the map the count is not known here: FSInfo is rewritten from a fresh count.
    if (map_loaded_) {
      mark(cluster, value != ondisk::entry_free);
    } else {
      changed_ = true;
    }
  }
  return fat_ok;
}

fat_result fat_table::next(std::uint32_t cluster, std::uint32_t& following) {
  std::uint32_t value = 0;
  if (fat_result r = get(cluster, value); r != fat_ok) return r;
  if (is_end(value)) {
    following = 0;
    return fat_ok;
  }
  if (value == bad_mark_ || !geometry_.is_cluster(value)) return fat_internal_error;
  following = value;
  return fat_ok;
}

void fat_table::mark(std::uint32_t cluster, bool used) {
  const std::uint32_t bit = cluster - 2;
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  std::uint64_t& word = used_[bit / 64];
  if (used == ((word & mask) != 0)) return;
  if (used) {
    word |= mask;
    --free_;
  } else {
    word &= ~mask;
    ++free_;
  }
  changed_ = true;
}

fat_result fat_table::load_map() {
  const std::uint32_t count = geometry_.cluster_count;
  used_.assign((std::size_t{count} + 63) / 64, 0);
  free_ = 0;
  // The FAT in large requests, cached changes included.
  const std::uint64_t bytes = entry_offset(geometry_.type, count + 2) + 2;
  const std::uint32_t sectors = std::min<std::uint32_t>(
      geometry_.fat_sectors,
      static_cast<std::uint32_t>((bytes + geometry_.sector_size - 1) >> geometry_.sector_shift));
  // Padded so that a FAT12 pair at the very end reads zeros rather than past the buffer.
  std::vector<std::uint8_t> fat((std::size_t{sectors} << geometry_.sector_shift) + 4);
  if (fat_result r = cache_.read_through(geometry_.fat_start, sectors, fat.data()); r != fat_ok) {
    return r;
  }
  for (std::uint32_t c = 2; c < count + 2; ++c) {
    const std::uint64_t at = entry_offset(geometry_.type, c);
    std::uint32_t value = 0;
    if (geometry_.type == fat12) {
      value = fat12_value(c, get_le16(fat.data() + at));
    } else if (geometry_.type == fat16) {
      value = get_le16(fat.data() + at);
    } else {
      value = get_le32(fat.data() + at) & ondisk::fat32_mask;
    }
    if (value == ondisk::entry_free) {
      ++free_;
    } else {
      used_[(c - 2) / 64] |= std::uint64_t{1} << ((c - 2) % 64);
    }
  }
  map_loaded_ = true;
  return fat_ok;
}

fat_result fat_table::free_count(std::uint32_t& count) {
  if (!map_loaded_) {
    if (fat_result r = load_map(); r != fat_ok) return r;
  }
  count = free_;
  return fat_ok;
}

fat_result fat_table::allocate(std::uint32_t tail, std::uint32_t& cluster) {
  cluster = 0;
  if (!map_loaded_) {
    if (fat_result r = load_map(); r != fat_ok) return r;
  }
  if (free_ == 0) return fat_ok;
  // The first free cluster after the hint, wrapping to cluster 2: a word of the map at a time.
  const std::uint32_t count = geometry_.cluster_count;
  const std::uint32_t start = geometry_.is_cluster(hint_ + 1) ? hint_ + 1 - 2 : 0;
  std::uint32_t found = count;
  for (std::uint32_t pass = 0; pass < 2 && found == count; ++pass) {
    std::uint32_t bit = pass == 0 ? start : 0;
    const std::uint32_t stop = pass == 0 ? count : start;
    while (bit < stop) {
      const std::uint64_t word = ~used_[bit / 64] >> (bit % 64);
      if (word != 0) {
        const std::uint32_t at = bit + static_cast<std::uint32_t>(std::countr_zero(word));
        if (at < stop) found = at;
        break;
      }
      bit = (bit / 64 + 1) * 64;
    }
  }
  if (found == count) return fat_ok;
  const std::uint32_t c = found + 2;
  if (fat_result r = put(c, end_mark_); r != fat_ok) return r;
  if (tail != 0) {
    if (fat_result r = put(tail, c); r != fat_ok) return r;
  }
  hint_ = c;
  changed_ = true;
  cluster = c;
  return fat_ok;
}

fat_result fat_table::extend(std::uint32_t tail, std::uint32_t wanted, std::uint32_t& added) {
  added = 0;
  if (!map_loaded_) {
    if (fat_result r = load_map(); r != fat_ok) return r;
  }
  if (!geometry_.is_cluster(tail)) return fat_internal_error;
  // Only where allocate() would look next: the clusters after the last one allocated.
  if (tail != hint_) return fat_ok;
  std::uint32_t last = tail;
  while (added < wanted && geometry_.is_cluster(last + 1) && !in_use(last + 1)) {
    ++last;
    ++added;
  }
  if (added == 0) return fat_ok;
  // The new clusters link on to one another and end the chain; the tail links to them last.
  for (std::uint32_t c = tail + 1; c < last; ++c) {
    if (fat_result r = store(c, c + 1); r != fat_ok) return r;
    mark(c, true);
  }
  if (fat_result r = store(last, end_mark_); r != fat_ok) return r;
  mark(last, true);
  if (fat_result r = store(tail, tail + 1); r != fat_ok) return r;
  hint_ = last;
  changed_ = true;
  return fat_ok;
}

fat_result fat_table::release_chain(std::uint32_t first) {
  std::uint32_t c = first;
  // A chain never holds more clusters than the volume; past that it loops.
  for (std::uint32_t steps = 0; steps <= geometry_.cluster_count; ++steps) {
    std::uint32_t value = 0;
    if (fat_result r = get(c, value); r != fat_ok) return r;
    if (value == ondisk::entry_free)
      return fat_internal_error;  // already free: a loop or a cross-link
    if (fat_result r = put(c, ondisk::entry_free); r != fat_ok) return r;
    if (is_end(value)) return fat_ok;
    if (value == bad_mark_ || !geometry_.is_cluster(value)) return fat_internal_error;
    c = value;
  }
  return fat_internal_error;
}

fat_result fat_table::cut_after(std::uint32_t last) {
  std::uint32_t value = 0;
  if (fat_result r = get(last, value); r != fat_ok) return r;
  if (is_end(value)) return fat_ok;
  if (fat_result r = put(last, end_mark_); r != fat_ok) return r;
  if (value == bad_mark_ || !geometry_.is_cluster(value)) return fat_internal_error;
  return release_chain(value);
}

void fat_table::seed_hint(std::uint32_t next_free) {
  if (geometry_.is_cluster(next_free)) hint_ = next_free;
}

void fat_table::forget_map() {
  map_loaded_ = false;
  used_.clear();
  free_ = 0;
}

}  // namespace zq5::securedisk

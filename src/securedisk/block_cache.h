// SPDX-License-Identifier: Apache-2.0
// The sector cache of one volume. On a token every disk request is a round trip, so the cache
// keeps recently used sectors, holds changes until the operation ends, and writes them back in
// an order that keeps the volume consistent if the power goes: file data first, then the FAT
// (every copy), then directory entries, then the system sectors (FSInfo). Adjacent dirty
// sectors of one role leave in one request; whole-sector file transfers bypass the cache.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "securedisk/fat_engine.h"

namespace zq5::securedisk {

// What a cached sector holds; also the order of writing back.
enum class sector_role : std::uint8_t { file_data = 0, fat = 1, directory = 2, system = 3 };

class block_cache {
 public:
  static constexpr std::uint32_t default_bytes = 256 * 1024;
  // The largest disk request the cache makes.
  static constexpr std::uint32_t max_request_bytes = 64 * 1024;

  // Sectors of `drive` below `sector_limit` (the disk's sector count) through a cache of
  // capacity_bytes.
  block_cache(int drive, std::uint16_t sector_size, std::uint32_t sector_limit,
              std::uint32_t capacity_bytes = default_bytes);
  block_cache(const block_cache&) = delete;
  block_cache& operator=(const block_cache&) = delete;

  // Confines every later access to [first, end): a sector outside gives an internal error
  // (a corrupt structure pointing outside the volume never reaches the disk).
  void confine(std::uint32_t first, std::uint32_t end);
  // Each write-back of a sector in [fat_start, fat_start + fat_sectors) also goes to the same
  // sector of the further FAT copies; failures of those copies are ignored.
  void mirror_fat(std::uint32_t fat_start, std::uint32_t fat_sectors, std::uint8_t fat_count);

  // A sector's bytes, read from the disk when not cached; when it is missing, up to
  // `read_ahead` following sectors (inside the confinement) come in the same request.
  // The pointer stays valid until the next call on the cache. Null on failure: error() says
  // which (fat_disk_error, or fat_internal_error for a sector outside the confinement).
  const std::uint8_t* read(std::uint32_t sector, sector_role role, std::uint32_t read_ahead = 0);
  // As read(), and the sector is marked changed.
  std::uint8_t* modify(std::uint32_t sector, sector_role role, std::uint32_t read_ahead = 0);
  // A sector about to be overwritten whole: not read, zero-filled, marked changed.
  std::uint8_t* fresh(std::uint32_t sector, sector_role role);

  // Whole sectors straight between the caller and the disk, in requests of at most
  // max_request_bytes. A read sees changed sectors still held in the cache; a write updates
  // the cached copies of the sectors it covers (they are then clean).
  fat_result read_through(std::uint32_t sector, std::uint32_t count, std::uint8_t* out);
  fat_result write_through(std::uint32_t sector, std::uint32_t count, const std::uint8_t* data);

  // Writes every changed sector back in role order. On a failure the rest stay changed and
  // the result is fat_disk_error.
  fat_result flush();
  // Writes back the changed sectors of roles up to and including `last`.
  fat_result flush_roles(sector_role last);
  // Forgets every sector, changed or not (remount, format, a failed operation's leftovers).
  void discard();
  // Asks the disk to make written data durable (disk_ioctl sync).
  fat_result sync_disk();

  bool has_changes() const { return !dirty_.empty(); }
  fat_result error() const { return error_; }
  std::uint16_t sector_size() const { return sector_size_; }
  const io_counters& counters() const { return counters_; }

 private:
  struct slot {
    std::uint32_t sector = 0;
    sector_role role = sector_role::file_data;
    bool dirty = false;
    std::vector<std::uint8_t> bytes;
  };
  using slot_list = std::list<slot>;  // most recently used first

  slot* find(std::uint32_t sector);
  slot* insert(std::uint32_t sector, sector_role role);
  void mark_dirty(slot& s, sector_role role);
  void mark_clean(slot& s);
  bool inside(std::uint32_t sector, std::uint32_t count) const;
  fat_result write_run(std::uint32_t first, std::uint32_t count, const std::uint8_t* data);
  fat_result read_disk(std::uint32_t first, std::uint32_t count, std::uint8_t* out);

  int drive_;
  std::uint16_t sector_size_;
  std::uint32_t sector_limit_;
  std::uint32_t capacity_;  // in sectors
  std::uint32_t first_ = 0;
  std::uint32_t end_;
  std::uint32_t fat_start_ = 0;
  std::uint32_t fat_sectors_ = 0;
  std::uint8_t fat_count_ = 1;
  slot_list slots_;
  std::unordered_map<std::uint32_t, slot_list::iterator> where_;
  // The changed slots, so that a flush does not walk the whole cache.
  std::vector<slot*> dirty_;
  fat_result error_ = fat_ok;
  io_counters counters_;
};

}  // namespace zq5::securedisk

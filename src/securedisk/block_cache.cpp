// SPDX-License-Identifier: Apache-2.0
// Sector cache: least recently used slots, changes held until flushed, flushed by role.
#include "securedisk/block_cache.h"

#include <algorithm>
#include <cstring>

#include "securedisk/disk.h"

namespace zq5::securedisk {

namespace {

// The disk layer takes at most 255 sectors per request.
constexpr std::uint32_t max_request_sectors = 255;

// The order must rise with the numeric value of the roles, because flush_roles stops at the first
// role above its limit and would otherwise skip roles that come later in the list.
constexpr sector_role role_order[] = {sector_role::file_data, sector_role::fat,
                                      sector_role::directory, sector_role::system};

// Both limits apply and the smaller one wins: 512-byte sectors give 65536 / 512 = 128 per request,
// 4096-byte sectors give 16, and the 255 limit only takes effect for sectors of 256 bytes or less.
std::uint32_t block_cache_request_sectors(std::uint16_t sector_size) {
  return std::min<std::uint32_t>(max_request_sectors, block_cache::max_request_bytes / sector_size);
}

}  // namespace

// The default 256 KiB gives 512 slots of 512 bytes or 64 of 4096. The floor of 16 slots keeps half
// the cache, the bound on a read-ahead run in read(), at 8 sectors or more. Until confine() is
// called the whole disk below sector_limit is reachable.
block_cache::block_cache(int drive, std::uint16_t sector_size, std::uint32_t sector_limit,
                         std::uint32_t capacity_bytes)
    : drive_(drive),
      sector_size_(sector_size),
      sector_limit_(sector_limit),
      capacity_(std::max<std::uint32_t>(16, capacity_bytes / sector_size)),
      end_(sector_limit) {}

void block_cache::confine(std::uint32_t first, std::uint32_t end) {
  first_ = first;
  end_ = std::min(end, sector_limit_);
}

// fat_sectors is used both as the length of the first copy and as the distance between copies.
// Until this is called the length is 0 and the count 1, so nothing is mirrored.
void block_cache::mirror_fat(std::uint32_t fat_start, std::uint32_t fat_sectors,
                             std::uint8_t fat_count) {
  fat_start_ = fat_start;
  fat_sectors_ = fat_sectors;
  fat_count_ = fat_count;
}

bool block_cache::inside(std::uint32_t sector, std::uint32_t count) const {
  // The count is compared with the room left rather than adding it to the sector, since that sum
  // could wrap around 32 bits. With end_ 100, sector 98 admits a count of 2 but not 3.
  return sector >= first_ && sector < end_ && count <= end_ - sector;
}

block_cache::slot* block_cache::find(std::uint32_t sector) {
  const auto it = where_.find(sector);
  if (it == where_.end()) return nullptr;
  // Splicing relinks the list node without moving the slot, so the iterators in where_ and the
  // pointers in dirty_ stay valid.
  slots_.splice(slots_.begin(), slots_, it->second);
  return &*it->second;
}

// The sector must not be cached yet. A reused slot still holds its old sector's bytes, so the
// caller has to overwrite all of them: read() copies the disk data in, fresh() fills with zeros.
block_cache::slot* block_cache::insert(std::uint32_t sector, sector_role role) {
  if (slots_.size() < capacity_) {
    slots_.push_front(slot{sector, role, false, std::vector<std::uint8_t>(sector_size_)});
  } else {
    // The least recently used slot is reused. A changed sector may leave only after every
    // change of an earlier role: the FAT never reaches the disk before the data it describes,
    // nor an entry before its chain.
    slot& victim = slots_.back();
    // A successful flush also clears the victim's dirty flag and its place in dirty_, so the slot
    // starts clean under its new sector. On failure the victim stays cached and changed, and
    // error_ holds the disk error.
    if (victim.dirty && flush_roles(victim.role) != fat_ok) return nullptr;
    where_.erase(victim.sector);
    slots_.splice(slots_.begin(), slots_, std::prev(slots_.end()));
    slots_.front().sector = sector;
    slots_.front().role = role;
  }
  where_[sector] = slots_.begin();
  return &slots_.front();
}

void block_cache::mark_dirty(slot& s, sector_role role) {
  // The role is updated even when the slot is already changed, as the latest use decides when it
  // is written back. The early return below keeps each slot in dirty_ at most once.
  s.role = role;
  if (s.dirty) return;
  s.dirty = true;
  dirty_.push_back(&s);
}

void block_cache::mark_clean(slot& s) {
  if (!s.dirty) return;
  s.dirty = false;
  const auto it = std::find(dirty_.begin(), dirty_.end(), &s);
  // The last element fills the gap instead of shifting the rest; the order of dirty_ does not
  // matter because flush_roles sorts what it takes from it.
  if (it != dirty_.end()) {
    *it = dirty_.back();
    dirty_.pop_back();
  }
}

fat_result block_cache::read_disk(std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
  const std::uint32_t step = block_cache_request_sectors(sector_size_);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min(step, count - done);
    ++counters_.read_requests;
    counters_.sectors_read += n;
    if (disk_read(drive_, out + std::size_t{done} * sector_size_, first + done, n) != disk_ok) {
      // A later success does not reset error_, only discard() does, so it is meaningful only right
      // after a call that failed.
      return error_ = fat_disk_error;
    }
    done += n;
  }
  return fat_ok;
}

// When a later piece fails, earlier pieces are already on the disk. The result covers the whole
// run, so the callers treat none of it as written.
fat_result block_cache::write_run(std::uint32_t first, std::uint32_t count,
                                  const std::uint8_t* data) {
  const std::uint32_t step = block_cache_request_sectors(sector_size_);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min(step, count - done);
    ++counters_.write_requests;
    counters_.sectors_written += n;
    if (disk_write(drive_, data + std::size_t{done} * sector_size_, first + done, n) != disk_ok) {
      return error_ = fat_disk_error;
    }
    done += n;
  }
  return fat_ok;
}

const std::uint8_t* block_cache::read(std::uint32_t sector, sector_role role,
                                      std::uint32_t read_ahead) {
  // Runs of FAT entries and directory entries hit the same sector again and again: the most
  // recently used slot is answered without a lookup.
  if (!slots_.empty() && slots_.front().sector == sector) return slots_.front().bytes.data();
  if (!inside(sector, 1)) {
    error_ = fat_internal_error;
    return nullptr;
  }
  if (slot* s = find(sector)) return s->bytes.data();
  // The run to fetch: this sector and following ones that are not cached, in one request.
  std::uint32_t count = 1;
  // Half the capacity is the bound that keeps a run from evicting its own sectors while they are
  // inserted. For sector 100 with read_ahead 7, end_ 104 and 512-byte sectors in a default cache,
  // the minimum of 8, 4, 128 and 256 is 4.
  const std::uint32_t most = std::min(
      {read_ahead + 1, end_ - sector, block_cache_request_sectors(sector_size_), capacity_ / 2});
  while (count < most && where_.find(sector + count) == where_.end()) ++count;
  std::vector<std::uint8_t> run(std::size_t{count} * sector_size_);
  if (read_disk(sector, count, run.data()) != fat_ok) return nullptr;
  // Inserted last first, so that the requested sector ends up most recently used.
  slot* wanted = nullptr;
  for (std::uint32_t i = count; i-- > 0;) {
    slot* s = insert(sector + i, role);
    // Making room may require writing a changed sector back, so a read can fail because of a write
    // error.
    if (s == nullptr) return nullptr;
    std::memcpy(s->bytes.data(), run.data() + std::size_t{i} * sector_size_, sector_size_);
    wanted = s;
  }
  return wanted->bytes.data();
}

std::uint8_t* block_cache::modify(std::uint32_t sector, sector_role role,
                                  std::uint32_t read_ahead) {
  if (read(sector, role, read_ahead) == nullptr) return nullptr;
  // Each successful path through read() leaves the requested sector at the front, so no second
  // lookup is needed.
  slot& s = slots_.front();
  mark_dirty(s, role);
  return s.bytes.data();
}

std::uint8_t* block_cache::fresh(std::uint32_t sector, sector_role role) {
  if (!inside(sector, 1)) {
    error_ = fat_internal_error;
    return nullptr;
  }
  slot* s = find(sector);
  if (s == nullptr) s = insert(sector, role);
  if (s == nullptr) return nullptr;
  std::fill(s->bytes.begin(), s->bytes.end(), std::uint8_t{0});
  mark_dirty(*s, role);
  return s->bytes.data();
}

fat_result block_cache::read_through(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) {
  if (!inside(sector, count)) return error_ = fat_internal_error;
  // The disk is read first and the changed sectors are laid over it; the other order would replace
  // newer bytes with old ones.
  if (read_disk(sector, count, out) != fat_ok) return fat_disk_error;
  // Changes not yet written are newer than the disk.
  if (!dirty_.empty()) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto it = where_.find(sector + i);
      if (it != where_.end() && it->second->dirty) {
        std::memcpy(out + std::size_t{i} * sector_size_, it->second->bytes.data(), sector_size_);
      }
    }
  }
  return fat_ok;
}

fat_result block_cache::write_through(std::uint32_t sector, std::uint32_t count,
                                      const std::uint8_t* data) {
  if (!inside(sector, count)) return error_ = fat_internal_error;
  // The disk goes first, so after a failure the cached copies and their dirty flags are as they
  // were.
  if (write_run(sector, count, data) != fat_ok) return fat_disk_error;
  if (!where_.empty()) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto it = where_.find(sector + i);
      if (it == where_.end()) continue;
      slot& s = *it->second;
      std::memcpy(s.bytes.data(), data + std::size_t{i} * sector_size_, sector_size_);
      // The disk now holds these bytes, so a pending change to the sector is superseded and need
      // not be written again by a flush.
      mark_clean(s);
    }
  }
  return fat_ok;
}

fat_result block_cache::flush_roles(sector_role last) {
  if (dirty_.empty()) return fat_ok;
  const std::uint32_t step = block_cache_request_sectors(sector_size_);
  std::vector<slot*> pending;
  std::vector<std::uint8_t> run;
  for (const sector_role role : role_order) {
    // Evicting a changed directory sector, for example, writes file data, FAT and directory
    // sectors, and leaves system sectors waiting.
    if (role > last) break;
    pending.clear();
    for (slot* s : dirty_) {
      if (s->role == role) pending.push_back(s);
    }
    if (pending.empty()) continue;
    std::sort(pending.begin(), pending.end(),
              [](const slot* a, const slot* b) { return a->sector < b->sector; });
    // Adjacent sectors leave together.
    for (std::size_t i = 0; i < pending.size();) {
      std::size_t j = i + 1;
      // Sorted sectors 10, 11, 12, 20 leave as two requests, 10 to 12 and then 20. The limit of
      // step sectors keeps each run within a single disk request.
      while (j < pending.size() && j - i < step && pending[j]->sector == pending[j - 1]->sector + 1)
        ++j;
      const auto count = static_cast<std::uint32_t>(j - i);
      run.resize(std::size_t{count} * sector_size_);
      for (std::size_t k = i; k < j; ++k) {
        std::memcpy(run.data() + (k - i) * sector_size_, pending[k]->bytes.data(), sector_size_);
      }
      const std::uint32_t first = pending[i]->sector;
      // This run and those after it stay in dirty_, so a later flush tries them again; runs
      // already written are clean.
      if (write_run(first, count, run.data()) != fat_ok) return fat_disk_error;
      if (role == sector_role::fat && first >= fat_start_ && first - fat_start_ < fat_sectors_) {
        // The further copies follow; a failure there leaves the first copy authoritative.
        for (std::uint8_t copy = 1; copy < fat_count_; ++copy) {
          // With fat_start_ 32 and fat_sectors_ 100, a run at sector 40 is repeated at 140 for the
          // second copy.
          const std::uint32_t mirror = first + std::uint32_t{copy} * fat_sectors_;
          if (inside(mirror, count)) {
            const fat_result kept = error_;
            (void)write_run(mirror, count, run.data());
            // write_run records its failure in error_, so the earlier value is put back to keep an
            // ignored mirror failure from showing up there.
            error_ = kept;
          }
        }
      }
      for (std::size_t k = i; k < j; ++k) pending[k]->dirty = false;
      // dirty_ is trimmed after every run, not at the end, so that it is exact if the next run
      // fails. The loop walks pending, a separate list, so erasing here does not disturb it.
      std::erase_if(dirty_, [](const slot* s) { return !s->dirty; });
      i = j;
    }
  }
  return fat_ok;
}

fat_result block_cache::flush() {
  return flush_roles(sector_role::system);
}

// All three containers go together, since where_ and dirty_ refer into slots_. The confinement,
// the FAT layout and the counters are kept.
void block_cache::discard() {
  slots_.clear();
  where_.clear();
  dirty_.clear();
  error_ = fat_ok;
}

// Changes still held in the cache are not written here; flush() has to come first for them to be
// covered.
fat_result block_cache::sync_disk() {
  return disk_ioctl(drive_, disk_sync, nullptr) == disk_ok ? fat_ok : (error_ = fat_disk_error);
}

}  // namespace zq5::securedisk

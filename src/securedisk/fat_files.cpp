// SPDX-License-Identifier: Apache-2.0
// Files: open and create, transfers, seek, truncate, sync and close.
//
// Whole sectors move straight between the caller and the disk, several clusters per request
// when the chain is contiguous; partial sectors go through the volume's cache. The directory
// entry gets the size and start cluster at every sync and after every few MiB written, so a
// cut loses at most the data of that stretch.
#include <algorithm>
#include <cstring>

#include "crypto/byte_order.h"
#include "securedisk/fat_layout.h"
#include "securedisk/open_objects.h"
#include "securedisk/path_walk.h"

namespace zq5::securedisk {

namespace {

using crypto::put_le16;
using crypto::put_le32;

constexpr std::uint8_t open_mode_bits = fat_mode_read | fat_mode_write | fat_mode_create_new |
                                        fat_mode_create_always | fat_mode_open_always;
constexpr std::uint8_t create_bits =
    fat_mode_create_new | fat_mode_create_always | fat_mode_open_always;
// The entry is brought up to date after this many bytes written.
constexpr std::uint32_t record_interval = 4u << 20;

void stamp(raw_entry& e, std::size_t date_at, std::size_t time_at, std::uint32_t when) {
  put_le16(when >> 16, e.data() + date_at);
  put_le16(when & 0xFFFF, e.data() + time_at);
}

// A short entry for a new, empty file.
raw_entry new_file_entry(std::uint32_t when) {
  raw_entry e{};
  stamp(e, ondisk::entry_created_date, ondisk::entry_created_time, when);
  stamp(e, ondisk::entry_written_date, ondisk::entry_written_time, when);
  put_le16(when >> 16, e.data() + ondisk::entry_accessed_date);
  return e;
}

fat_result fail(fat_file& fp, fat_result r) {
  if (r == fat_disk_error || r == fat_internal_error) fp.flags |= fat_flag_failed;
  return r;
}

// The cluster at position `index` of the file's chain, following from the cursor when it is
// not past it. With `grow`, missing clusters are allocated; `cluster` is 0 when the volume
// is full.
fat_result cluster_at(fat_file& fp, volume_state& v, std::uint32_t index, bool grow,
                      std::uint32_t& cluster) {
  cluster = 0;
  if (fp.first_cluster == 0) {
    if (!grow) return fat_internal_error;
    std::uint32_t c = 0;
    if (fat_result r = v.table.allocate(0, c); r != fat_ok || c == 0) return r;
    fp.first_cluster = c;
    fp.cursor_cluster = c;
    fp.cursor_index = 0;
    fp.flags |= fat_flag_written;
  }
  std::uint32_t c = fp.first_cluster;
  std::uint32_t at = 0;
  if (fp.cursor_cluster != 0 && fp.cursor_index <= index) {
    c = fp.cursor_cluster;
    at = fp.cursor_index;
  }
  if (index - at > v.geometry.cluster_count) return fat_internal_error;  // longer than any chain
  while (at < index) {
    std::uint32_t n = 0;
    if (fat_result r = v.table.next(c, n); r != fat_ok) return r;
    if (n == 0) {
      if (!grow) return fat_internal_error;  // the chain is shorter than the file
      if (fat_result r = v.table.allocate(c, n); r != fat_ok) return r;
      if (n == 0) return fat_ok;
    }
    c = n;
    ++at;
    fp.cursor_cluster = c;
    fp.cursor_index = at;
  }
  fp.cursor_cluster = c;
  fp.cursor_index = at;
  cluster = c;
  return fat_ok;
}

// How many sectors from `sector_in_cluster` of `cluster` on lie back to back on the disk, up to
// `wanted`: the rest of this cluster and of the clusters after it while the chain is
// contiguous (extended by allocation when growing).
fat_result contiguous_sectors(volume_state& v, std::uint32_t cluster,
                              std::uint32_t sector_in_cluster, std::uint32_t wanted, bool grow,
                              std::uint32_t& count) {
  const volume_geometry& g = v.geometry;
  count = std::min(wanted, g.cluster_sectors - sector_in_cluster);
  std::uint32_t c = cluster;
  while (count < wanted) {
    std::uint32_t n = 0;
    if (fat_result r = v.table.next(c, n); r != fat_ok) return r;
    if (n == 0) {
      if (!grow) break;
      // The clusters still needed, claimed in one pass where they follow the chain's end.
      const std::uint32_t needed = (wanted - count + g.cluster_sectors - 1) >> g.cluster_shift;
      std::uint32_t added = 0;
      if (fat_result r = v.table.extend(c, needed, added); r != fat_ok) return r;
      if (added != 0) {
        c += added;
        count = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(wanted, count + std::uint64_t{added} * g.cluster_sectors));
        continue;
      }
      if (fat_result r = v.table.allocate(c, n); r != fat_ok) return r;
      if (n == 0) break;
    }
    if (n != c + 1) break;  // not adjacent: the next transfer starts there
    c = n;
    count = std::min(wanted, count + g.cluster_sectors);
  }
  return fat_ok;
}

// After a failed transfer the chain may hold clusters allocated for data that never arrived:
// they are given back so that the chain fits the size again.
fat_result fit_chain(fat_file& fp, volume_state& v) {
  if (fp.first_cluster == 0) return fat_ok;
  if (fp.length == 0) {
    const std::uint32_t first = fp.first_cluster;
    fp.first_cluster = 0;
    fp.cursor_cluster = 0;
    fp.cursor_index = 0;
    return v.table.release_chain(first);
  }
  std::uint32_t last = 0;
  if (fat_result r = cluster_at(fp, v, (fp.length - 1) / v.geometry.cluster_bytes(), false, last);
      r != fat_ok) {
    return r;
  }
  return v.table.cut_after(last);
}

// Writes size, start cluster, archive bit and time into the file's directory entry.
fat_result record_entry(fat_file& fp, volume_state& v) {
  raw_entry e{};
  if (fat_result r = v.directories.read_entry(fp.entry_directory, fp.entry_index, e); r != fat_ok) {
    return r;
  }
  e[ondisk::entry_attributes] |= ondisk::attr_archive;
  set_entry_cluster(e, fp.first_cluster);
  put_le32(fp.length, e.data() + ondisk::entry_file_size);
  const std::uint32_t when = entry_stamp();
  stamp(e, ondisk::entry_written_date, ondisk::entry_written_time, when);
  put_le16(when >> 16, e.data() + ondisk::entry_accessed_date);
  fp.unrecorded_bytes = 0;
  return v.directories.write_entry(fp.entry_directory, fp.entry_index, e);
}

enum class direction { in, out };

// One transfer step at the file position: whole sectors straight to or from the caller's
// buffer, or a part of one sector through the cache. `done` is 0 when the volume is full.
fat_result transfer_step(fat_file& fp, volume_state& v, direction dir, std::uint8_t* in,
                         const std::uint8_t* out, std::uint32_t remaining, std::uint32_t& done) {
  const volume_geometry& g = v.geometry;
  const bool writing = dir == direction::out;
  done = 0;
  const std::uint32_t cluster_bytes = g.cluster_bytes();
  std::uint32_t cluster = 0;
  if (fat_result r = cluster_at(fp, v, fp.offset / cluster_bytes, writing, cluster); r != fat_ok) {
    return r;
  }
  if (cluster == 0) return fat_ok;
  const std::uint32_t in_cluster = fp.offset % cluster_bytes;
  const std::uint32_t sector_in_cluster = in_cluster >> g.sector_shift;
  const std::uint32_t in_sector = in_cluster & (g.sector_size - 1u);
  const std::uint32_t sector = g.cluster_sector(cluster) + sector_in_cluster;
  if (in_sector == 0 && remaining >= g.sector_size) {
    std::uint32_t count = 0;
    if (fat_result r = contiguous_sectors(v, cluster, sector_in_cluster,
                                          remaining >> g.sector_shift, writing, count);
        r != fat_ok) {
      return r;
    }
    const fat_result r = writing ? v.cache.write_through(sector, count, out)
                                 : v.cache.read_through(sector, count, in);
    if (r != fat_ok) return r;
    done = count << g.sector_shift;
    // The run's clusters follow one another in the chain: the cursor moves to its last one, so
    // the next step does not walk the run again.
    const std::uint32_t further = (sector_in_cluster + count - 1) >> g.cluster_shift;
    fp.cursor_cluster = cluster + further;
    fp.cursor_index += further;
    return fat_ok;
  }
  const std::uint32_t n = std::min(remaining, g.sector_size - in_sector);
  if (writing) {
    // A sector wholly past the end of the file holds nothing worth reading first.
    const std::uint32_t sector_start = fp.offset - in_sector;
    std::uint8_t* p = sector_start >= fp.length ? v.cache.fresh(sector, sector_role::file_data)
                                                : v.cache.modify(sector, sector_role::file_data);
    if (p == nullptr) return v.cache.error();
    std::memcpy(p + in_sector, out, n);
  } else {
    const std::uint8_t* p = v.cache.read(sector, sector_role::file_data);
    if (p == nullptr) return v.cache.error();
    std::memcpy(in, p + in_sector, n);
  }
  done = n;
  return fat_ok;
}

}  // namespace

fat_result fat_open(fat_file& fp, const char* path, std::uint8_t mode) {
  fp = fat_file{};
  if (path == nullptr) return fat_invalid_name;
  mode &= open_mode_bits;
  const bool writes = (mode & (fat_mode_write | create_bits)) != 0;
  std::string_view p(path);
  volume_access access;
  fat_result r = access.enter_path(p, writes);
  if (r != fat_ok) return r;
  volume_state& v = access.state();
  walked_path w;
  r = walk_path(v, p, false, w);
  if (r == fat_ok && w.names_directory) r = fat_invalid_name;
  if (r != fat_ok) return access.finish(r);
  const bool write_open = (mode & fat_mode_write) != 0;
  if (w.found) {
    r = open_check(open_key{&access.volume(), w.directory, w.entry.index}, write_open);
    if (r != fat_ok) return access.finish(r);
  }
  const std::uint8_t attributes = w.entry.raw[ondisk::entry_attributes];
  if ((mode & create_bits) != 0) {
    if (!w.found) {
      if (open_table_full()) return access.finish(fat_too_many_open_files);
      r = v.directories.add(w.directory, w.last, new_file_entry(entry_stamp()), w.entry);
      if (r != fat_ok) return access.finish(r);
    } else if ((attributes & (ondisk::attr_read_only | ondisk::attr_directory)) != 0) {
      return access.finish(fat_denied);
    } else if ((mode & fat_mode_create_new) != 0) {
      return access.finish(fat_exists);
    } else if ((mode & fat_mode_create_always) != 0) {
      // Emptied in place: a fresh entry under the same name, the old chain freed.
      const std::uint32_t old = entry_cluster(w.entry.raw, v.geometry.type);
      raw_entry e = new_file_entry(entry_stamp());
      std::memcpy(e.data(), w.entry.raw.data(), ondisk::entry_name_length);
      e[ondisk::entry_case] = w.entry.raw[ondisk::entry_case];
      r = v.directories.write_entry(w.directory, w.entry.index, e);
      // The emptied entry reaches the disk before its old clusters are freed.
      if (r == fat_ok) r = v.cache.flush();
      if (r == fat_ok && old != 0) {
        r = v.table.release_chain(old);
        v.table.seed_hint(old - 1);
      }
      if (r != fat_ok) return access.finish(r);
      w.entry.raw = e;
    }
  } else {
    if (!w.found || (attributes & ondisk::attr_directory) != 0) return access.finish(fat_no_file);
    if (write_open && (attributes & ondisk::attr_read_only) != 0) return access.finish(fat_denied);
  }
  int slot = -1;
  r = open_take(open_key{&access.volume(), w.directory, w.entry.index}, write_open, slot);
  if (r != fat_ok) return access.finish(r == fat_too_many_open_files ? r : fat_internal_error);
  fp.volume = &access.volume();
  fp.mount_id = access.volume().mount_id;
  fp.flags = mode;
  fp.table_slot = slot;
  fp.length = crypto::get_le32(w.entry.raw.data() + ondisk::entry_file_size);
  fp.first_cluster = entry_cluster(w.entry.raw, v.geometry.type);
  fp.entry_directory = w.directory;
  fp.entry_index = w.entry.index;
  return volume_access::hold(fat_ok);
}

fat_result fat_read(fat_file& fp, void* buffer, std::uint32_t count, std::uint32_t& read) {
  read = 0;
  volume_access access;
  fat_result r = access.enter_object(fp.volume, fp.mount_id, false);
  if (r != fat_ok) return r;
  if ((fp.flags & fat_flag_failed) != 0) return access.finish(fat_internal_error);
  if ((fp.flags & fat_mode_read) == 0) return access.finish(fat_denied);
  volume_state& v = access.state();
  auto* to = static_cast<std::uint8_t*>(buffer);
  std::uint32_t remaining = std::min(count, fp.length > fp.offset ? fp.length - fp.offset : 0);
  while (remaining > 0 && r == fat_ok) {
    std::uint32_t done = 0;
    r = transfer_step(fp, v, direction::in, to + read, nullptr, remaining, done);
    if (r == fat_ok && done == 0) r = fat_internal_error;
    fp.offset += done;
    read += done;
    remaining -= done;
  }
  return fail(fp, access.finish(r));
}

fat_result fat_write(fat_file& fp, const void* data, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  volume_access access;
  fat_result r = access.enter_object(fp.volume, fp.mount_id, true);
  if (r != fat_ok) return r;
  if ((fp.flags & fat_flag_failed) != 0) return access.finish(fat_internal_error);
  if ((fp.flags & fat_mode_write) == 0) return access.finish(fat_denied);
  volume_state& v = access.state();
  // Sizes are 32-bit: a write that would pass 4 GiB does nothing.
  std::uint32_t remaining = count > 0xFFFFFFFFu - fp.offset ? 0 : count;
  const auto* from = static_cast<const std::uint8_t*>(data);
  while (remaining > 0 && r == fat_ok) {
    std::uint32_t done = 0;
    r = transfer_step(fp, v, direction::out, nullptr, from + written, remaining, done);
    if (done == 0) break;  // the volume is full: a short write
    fp.offset += done;
    written += done;
    remaining -= done;
    fp.length = std::max(fp.length, fp.offset);
    fp.flags |= fat_flag_written;
    fp.unrecorded_bytes += done;
    if (r == fat_ok && fp.unrecorded_bytes >= record_interval) {
      r = record_entry(fp, v);
      if (r == fat_ok) r = v.cache.flush();
    }
  }
  return fail(fp, r == fat_ok ? volume_access::hold(r) : access.finish(r));
}

fat_result fat_seek(fat_file& fp, std::uint32_t position) {
  const bool writing = (fp.flags & fat_mode_write) != 0;
  volume_access access;
  fat_result r = access.enter_object(fp.volume, fp.mount_id, false);
  if (r != fat_ok) return r;
  if ((fp.flags & fat_flag_failed) != 0) return access.finish(fat_internal_error);
  volume_state& v = access.state();
  if (position > fp.length) {
    if (!writing || v.write_protected) {
      position = fp.length;
    } else {
      // The file grows to the position; clusters come from the allocator up to it.
      const std::uint32_t cluster_bytes = v.geometry.cluster_bytes();
      std::uint32_t cluster = 0;
      r = cluster_at(fp, v, (position - 1) / cluster_bytes, true, cluster);
      if (r == fat_ok && cluster == 0) {
        // Full: the file ends with the clusters it got.
        const std::uint64_t held =
            fp.first_cluster == 0 ? 0 : (std::uint64_t{fp.cursor_index} + 1) * cluster_bytes;
        position = static_cast<std::uint32_t>(std::min<std::uint64_t>(position, held));
        position = std::max(position, fp.length);
      }
      if (r == fat_ok) {
        fp.length = position;
        fp.flags |= fat_flag_written;
      }
    }
  }
  if (r == fat_ok) fp.offset = position;
  return fail(fp, access.finish(r));
}

fat_result fat_truncate(fat_file& fp) {
  volume_access access;
  fat_result r = access.enter_object(fp.volume, fp.mount_id, true);
  if (r != fat_ok) return r;
  if ((fp.flags & fat_flag_failed) != 0) return access.finish(fat_internal_error);
  if ((fp.flags & fat_mode_write) == 0) return access.finish(fat_denied);
  volume_state& v = access.state();
  if (fp.offset < fp.length) {
    fp.length = fp.offset;
    fp.flags |= fat_flag_written;
    // The entry takes the new size before the clusters past it are freed.
    if (fp.offset == 0) {
      const std::uint32_t first = fp.first_cluster;
      fp.first_cluster = 0;
      r = record_entry(fp, v);
      fp.first_cluster = first;
    } else {
      r = record_entry(fp, v);
    }
    if (r == fat_ok) r = v.cache.flush();
    if (r == fat_ok && fp.first_cluster != 0) {
      if (fp.offset == 0) {
        r = v.table.release_chain(fp.first_cluster);
        fp.first_cluster = 0;
        fp.cursor_cluster = 0;
        fp.cursor_index = 0;
      } else {
        std::uint32_t last = 0;
        r = cluster_at(fp, v, (fp.offset - 1) / v.geometry.cluster_bytes(), false, last);
        if (r == fat_ok) r = v.table.cut_after(last);
      }
    }
  }
  return fail(fp, access.finish(r));
}

fat_result fat_sync(fat_file& fp) {
  volume_access access;
  fat_result r = access.enter_object(fp.volume, fp.mount_id, false);
  if (r != fat_ok) return r;
  volume_state& v = access.state();
  // Only a file that was written has anything to make durable.
  const bool written = (fp.flags & fat_flag_written) != 0;
  if (written) {
    if ((fp.flags & fat_flag_failed) != 0) (void)fit_chain(fp, v);
    r = record_entry(fp, v);
    if (r == fat_ok) fp.flags &= static_cast<std::uint8_t>(~fat_flag_written);
  }
  r = access.finish(r);
  if (r == fat_ok && written) r = v.cache.sync_disk();
  return r;
}

fat_result fat_close(fat_file& fp) {
  const fat_result r = fat_sync(fp);
  if (r == fat_invalid_object) return r;
  // The entry is given back even when the last write-back failed: the object is finished.
  open_release(fp.table_slot, (fp.flags & fat_mode_write) != 0);
  fp.volume = nullptr;
  fp.mount_id = 0;
  return r;
}

}  // namespace zq5::securedisk

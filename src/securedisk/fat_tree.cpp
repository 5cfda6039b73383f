// SPDX-License-Identifier: Apache-2.0
// The directory tree: listing, making and removing directories and files, renaming.
#include <cstring>

#include "crypto/byte_order.h"
#include "securedisk/fat_layout.h"
#include "securedisk/open_objects.h"
#include "securedisk/path_walk.h"

namespace zq5::securedisk {

namespace {

// The directory a path names: "", "/", ".", ".." or an existing directory entry.
fat_result named_directory(volume_state& v, std::string_view path, std::uint32_t& directory) {
  walked_path w;
  if (fat_result r = walk_path(v, path, true, w); r != fat_ok) return r;
  if (w.names_directory) {
    directory = w.directory;
    return fat_ok;
  }
  if (!w.found || !is_directory_entry(w.entry.raw)) return fat_no_path;
  const std::uint32_t c = entry_cluster(w.entry.raw, v.geometry.type);
  if (c == 0 || (v.geometry.type == fat32 && c == v.geometry.root_cluster)) {
    directory = 0;
    return fat_ok;
  }
  if (!v.geometry.is_cluster(c)) return fat_internal_error;
  directory = c;
  return fat_ok;
}

// True when `directory` is `ancestor` or lies below it.
fat_result lies_within(volume_state& v, std::uint32_t directory, std::uint32_t ancestor,
                       bool& within) {
  within = false;
  for (std::uint32_t depth = 0; depth <= v.geometry.cluster_count; ++depth) {
    if (directory == ancestor) {
      within = true;
      return fat_ok;
    }
    if (directory == 0) return fat_ok;
    if (fat_result r = parent_of(v, directory, directory); r != fat_ok) return r;
  }
  return fat_internal_error;
}

}  // namespace

fat_result fat_open_dir(fat_dir& dp, const char* path) {
  dp = fat_dir{};
  if (path == nullptr) return fat_invalid_name;
  std::string_view p(path);
  volume_access access;
  fat_result r = access.enter_path(p, false);
  if (r != fat_ok) return r;
  std::uint32_t directory = 0;
  r = named_directory(access.state(), p, directory);
  if (r == fat_ok) {
    dp.volume = &access.volume();
    dp.mount_id = access.volume().mount_id;
    dp.directory = directory;
    dp.next_index = 0;
  }
  return access.finish(r);
}

fat_result fat_read_dir(fat_dir& dp, fat_file_info& info) {
  info = fat_file_info{};
  volume_access access;
  fat_result r = access.enter_object(dp.volume, dp.mount_id, false);
  if (r != fat_ok) return r;
  r = access.state().directories.list_next(dp.directory, dp.next_index, info);
  return access.finish(r);
}

fat_result fat_make_dir(const char* path) {
  if (path == nullptr) return fat_invalid_name;
  std::string_view p(path);
  volume_access access;
  fat_result r = access.enter_path(p, true);
  if (r != fat_ok) return r;
  volume_state& v = access.state();
  walked_path w;
  r = walk_path(v, p, false, w);
  if (r == fat_ok && w.names_directory) r = fat_invalid_name;
  if (r == fat_ok && w.found) r = fat_exists;
  if (r != fat_ok) return access.finish(r);
  std::uint32_t cluster = 0;
  r = v.table.allocate(0, cluster);
  if (r == fat_ok && cluster == 0) r = fat_denied;
  if (r != fat_ok) return access.finish(r);
  const std::uint32_t when = entry_stamp();
  r = v.directories.start_directory(cluster, w.directory, when);
  // The new directory is on the disk before its parent names it.
  if (r == fat_ok) r = v.cache.flush();
  if (r == fat_ok) {
    raw_entry e{};
    e[ondisk::entry_attributes] = ondisk::attr_directory;
    crypto::put_le16(when >> 16, e.data() + ondisk::entry_created_date);
    crypto::put_le16(when & 0xFFFF, e.data() + ondisk::entry_created_time);
    crypto::put_le16(when >> 16, e.data() + ondisk::entry_written_date);
    crypto::put_le16(when & 0xFFFF, e.data() + ondisk::entry_written_time);
    crypto::put_le16(when >> 16, e.data() + ondisk::entry_accessed_date);
    set_entry_cluster(e, cluster);
    found_entry added;
    r = v.directories.add(w.directory, w.last, e, added);
  }
  if (r != fat_ok) {
    // The new cluster is given back; the parent never named it.
    (void)v.table.release_chain(cluster);
    v.directories.forget(cluster);
  }
  return access.finish(r);
}

fat_result fat_remove(const char* path) {
  if (path == nullptr) return fat_invalid_name;
  std::string_view p(path);
  volume_access access;
  fat_result r = access.enter_path(p, true);
  if (r != fat_ok) return r;
  volume_state& v = access.state();
  walked_path w;
  r = walk_path(v, p, false, w);
  if (r == fat_ok && w.names_directory) r = fat_invalid_name;  // the root
  if (r == fat_ok && !w.found) r = fat_no_file;
  if (r != fat_ok) return access.finish(r);
  if (open_anywhere(open_key{&access.volume(), w.directory, w.entry.index})) {
    return access.finish(fat_locked);
  }
  const std::uint8_t attributes = w.entry.raw[ondisk::entry_attributes];
  if ((attributes & ondisk::attr_read_only) != 0) return access.finish(fat_denied);
  const std::uint32_t cluster = entry_cluster(w.entry.raw, v.geometry.type);
  if ((attributes & ondisk::attr_directory) != 0) {
    if (cluster == 0 || cluster == v.current_directory) return access.finish(fat_denied);
    bool empty = false;
    r = v.directories.is_empty(cluster, empty);
    if (r == fat_ok && !empty) r = fat_denied;
    if (r != fat_ok) return access.finish(r);
  }
  r = v.directories.erase(w.directory, w.entry);
  // The entry goes before its clusters are freed: a cut in between loses clusters, never
  // leaves an entry pointing at free ones.
  if (r == fat_ok) r = v.cache.flush();
  if (r == fat_ok && cluster != 0) r = v.table.release_chain(cluster);
  if ((attributes & ondisk::attr_directory) != 0) v.directories.forget(cluster);
  return access.finish(r);
}

fat_result fat_rename(const char* old_path, const char* new_name) {
  if (old_path == nullptr || new_name == nullptr) return fat_invalid_name;
  std::string_view from(old_path);
  volume_access access;
  fat_result r = access.enter_path(from, true);
  if (r != fat_ok) return r;
  volume_state& v = access.state();
  walked_path old;
  r = walk_path(v, from, false, old);
  if (r == fat_ok && old.names_directory) r = fat_invalid_name;
  if (r == fat_ok && !old.found) r = fat_no_file;
  if (r != fat_ok) return access.finish(r);
  if (open_anywhere(open_key{&access.volume(), old.directory, old.entry.index})) {
    return access.finish(fat_locked);
  }
  walked_path target;
  r = walk_path(v, new_name, false, target);
  if (r == fat_ok && target.names_directory) r = fat_invalid_name;
  const bool same_entry =
      target.found && target.directory == old.directory && target.entry.index == old.entry.index;
  if (r == fat_ok && target.found && !same_entry) r = fat_exists;
  if (r != fat_ok) return access.finish(r);

  const bool is_dir = is_directory_entry(old.entry.raw);
  const std::uint32_t cluster = entry_cluster(old.entry.raw, v.geometry.type);
  if (is_dir && cluster != 0 && target.directory != old.directory) {
    // A directory moved into itself or below itself would leave the tree.
    bool within = false;
    r = lies_within(v, target.directory, cluster, within);
    if (r == fat_ok && within) r = fat_denied;
    if (r != fat_ok) return access.finish(r);
  }
  // The new entry reaches the disk before the old one leaves: a cut in between leaves two
  // names for one chain (the check keeps the first), never a file with no name at all.
  found_entry added;
  r = v.directories.add(target.directory, target.last, old.entry.raw, added);
  if (r == fat_ok) r = v.cache.flush();
  if (r == fat_ok) {
    // The old set did not move: adding never shifts existing entries.
    r = v.directories.erase(old.directory, old.entry);
  }
  if (r == fat_ok && is_dir && cluster != 0 && target.directory != old.directory) {
    raw_entry dots{};
    r = v.directories.read_entry(cluster, 1, dots);
    if (r == fat_ok && dots[0] == '.' && dots[1] == '.') {
      set_entry_cluster(dots, target.directory);
      r = v.directories.write_entry(cluster, 1, dots);
    }
  }
  return access.finish(r);
}

}  // namespace zq5::securedisk

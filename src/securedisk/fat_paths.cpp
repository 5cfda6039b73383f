// SPDX-License-Identifier: Apache-2.0
// Path walking, the current drive and directory, and free space.
#include "securedisk/path_walk.h"

#include <cstring>
#include <string>

#include "securedisk/fat_layout.h"

namespace zq5::securedisk {

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}
// The cast matters where plain char is signed: a code page byte above 0x7F would be negative,
// count as below 0x20 and cut the name short.
bool ends_name(char c) {
  return is_separator(c) || static_cast<unsigned char>(c) < 0x20;
}

// The directory a subdirectory entry leads to; FAT32 entries may name the root by its cluster.
fat_result directory_of(const volume_state& volume, const raw_entry& entry, std::uint32_t& out) {
  const std::uint32_t c = entry_cluster(entry, volume.geometry.type);
  // Both spellings of the root become 0, the value the walkers test for. Kept as a cluster number,
  // the FAT32 root would not stop a climb, and parent_of would look for a ".." entry that the root
  // does not have.
  if (c == 0 || (volume.geometry.type == fat32 && c == volume.geometry.root_cluster)) {
    out = 0;
    return fat_ok;
  }
  if (!volume.geometry.is_cluster(c)) return fat_internal_error;
  out = c;
  return fat_ok;
}

}  // namespace

bool is_directory_entry(const raw_entry& entry) {
  return (entry[ondisk::entry_attributes] & ondisk::attr_directory) != 0;
}

// Reads entry 1, where a subdirectory keeps "..", and follows its cluster. The root is its own
// parent here, so callers that must refuse to climb past it test for 0 first.
fat_result parent_of(volume_state& volume, std::uint32_t directory, std::uint32_t& parent) {
  parent = 0;
  if (directory == 0) return fat_ok;
  raw_entry dots{};
  if (fat_result r = volume.directories.read_entry(directory, 1, dots); r != fat_ok) return r;
  if (dots[0] != '.' || dots[1] != '.' || !is_directory_entry(dots)) return fat_internal_error;
  return directory_of(volume, dots, parent);
}

// Each component but the last must be an existing directory. A missing last one is still fat_ok
// with found false, so a caller can create it. For "/A/B", A is looked up in directory 0 and
// entered, then B is looked up in A, and out.directory is A's cluster.
fat_result walk_path(volume_state& volume, std::string_view path, bool follow_dots,
                     walked_path& out) {
  out = walked_path{};
  std::size_t i = 0;
  std::uint32_t directory = volume.current_directory;
  if (!path.empty() && is_separator(path[0])) directory = 0;
  for (;;) {
    while (i < path.size() && is_separator(path[i])) ++i;
    if (i >= path.size() || ends_name(path[i])) {
      out.directory = directory;
      out.names_directory = true;
      return fat_ok;
    }
    const std::size_t begin = i;
    while (i < path.size() && !ends_name(path[i])) ++i;
    const std::string_view component = path.substr(begin, i - begin);
    std::size_t after = i;
    while (after < path.size() && is_separator(path[after])) ++after;
    // Trailing separators do not start another component: in "A/" the name A is still the last.
    const bool last = after >= path.size() || static_cast<unsigned char>(path[after]) < 0x20;

    entry_name name;
    if (fat_result r = parse_name(component, name); r != fat_ok) return r;
    if (name.dot || name.dot_dot) {
      if (last && !follow_dots) return fat_invalid_name;
      if (name.dot_dot) {
        if (directory == 0) return last ? fat_no_file : fat_no_path;  // the root has no ".."
        // Passing directory twice works because the input is taken by value before the output is
        // cleared.
        if (fat_result r = parent_of(volume, directory, directory); r != fat_ok) return r;
      }
      // After a final dot component the next round meets the end of the path and reports the
      // directory reached.
      continue;
    }
    found_entry entry;
    const fat_result r = volume.directories.find(directory, name, entry);
    if (last) {
      if (r != fat_ok && r != fat_no_file) return r;
      out.directory = directory;
      out.last = std::move(name);
      out.found = r == fat_ok;
      out.entry = entry;
      return fat_ok;
    }
    if (r == fat_no_file) return fat_no_path;
    if (r != fat_ok) return r;
    if (!is_directory_entry(entry.raw)) return fat_no_path;
    if (fat_result d = directory_of(volume, entry.raw, directory); d != fat_ok) return d;
  }
}

fat_result fat_change_dir(const char* path) {
  if (path == nullptr) return fat_invalid_name;
  std::string_view p(path);
  volume_access access;
  fat_result r = access.enter_path(p, false);
  if (r != fat_ok) return r;
  volume_state& v = access.state();
  walked_path w;
  r = walk_path(v, p, true, w);
  if (r == fat_ok) {
    // Paths such as "", "/" and ".." end here without an entry of their own. On any failure the
    // current directory stays as it was.
    if (w.names_directory) {
      v.current_directory = w.directory;
    } else if (!w.found || !is_directory_entry(w.entry.raw)) {
      r = fat_no_path;
    } else {
      std::uint32_t target = 0;
      r = directory_of(v, w.entry.raw, target);
      if (r == fat_ok) v.current_directory = target;
    }
  }
  return access.finish(r);
}

fat_result fat_change_drive(int drive) {
  if (drive < 0 || drive >= fat_volume_count) return fat_invalid_drive;
  set_current_drive(drive);
  return fat_ok;
}

// The path is built from the bottom up. With B (cluster 9) inside A (cluster 5) on drive 0, tail
// grows from "/B" to "/A/B"; the text "0:/A/B" needs a length of 7 with its terminator.
fat_result fat_get_cwd(char* buffer, std::uint32_t length) {
  if (buffer == nullptr || length == 0) return fat_not_enough_core;
  const int drive = current_drive();
  volume_access access;
  fat_result r = access.enter(drive, false);
  if (r != fat_ok) return r;
  volume_state& v = access.state();
  // From the current directory up through the ".." entries; each step names one directory.
  std::string tail;
  std::uint32_t directory = v.current_directory;
  for (std::uint32_t depth = 0; directory != 0 && r == fat_ok; ++depth) {
    // Each directory takes at least one cluster, so a deeper climb means the ".." entries form a
    // loop.
    if (depth > v.geometry.cluster_count) {
      r = fat_internal_error;
      break;
    }
    std::uint32_t parent = 0;
    r = parent_of(v, directory, parent);
    if (r != fat_ok) break;
    found_entry entry;
    std::string name;
    r = v.directories.find_cluster(parent, directory, entry, name);
    // A parent without an entry for its child is a damaged tree, not a missing file.
    if (r == fat_no_file) r = fat_internal_error;
    if (r != fat_ok) break;
    tail.insert(0, "/" + name);
    directory = parent;
  }
  if (r == fat_ok) {
    std::string text = std::to_string(drive) + ":" + (tail.empty() ? std::string("/") : tail);
    // A text that does not fit is not truncated; the buffer is left untouched.
    if (text.size() + 1 > length) {
      r = fat_not_enough_core;
    } else {
      std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
  }
  return access.finish(r);
}

// The path is not walked here, and a null one counts as empty. The first count may read the whole
// FAT to build the free map; volume is set only on success.
fat_result fat_get_free(const char* path, std::uint32_t& free_clusters, fat_volume*& volume) {
  std::string_view p(path == nullptr ? "" : path);
  volume_access access;
  fat_result r = access.enter_path(p, false);
  if (r != fat_ok) return r;
  r = access.state().table.free_count(free_clusters);
  if (r == fat_ok) volume = &access.volume();
  return access.finish(r);
}

}  // namespace zq5::securedisk

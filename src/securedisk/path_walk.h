// SPDX-License-Identifier: Apache-2.0
// Paths: "n:" prefix (taken by volume_access), "/" or "\" separators, "." and "..", names
// ending at a separator or a control character.
#pragma once

#include <string_view>

#include "securedisk/directory_table.h"
#include "securedisk/fat_names.h"
#include "securedisk/volume_state.h"

namespace zq5::securedisk {

struct walked_path {
  // The directory that holds the last component, or the directory the path names when it has
  // no last component ("", "/", or one ending in "." or ".." when dots are followed).
  std::uint32_t directory = 0;
  bool names_directory = false;  // the path names `directory` itself: no entry
  entry_name last;               // the last component
  bool found = false;            // its entry exists
  found_entry entry;
};

// Walks a path (drive prefix already removed). Every component but the last must be an
// existing directory (fat_no_path otherwise). With follow_dots, a last "." or ".." is followed
// like the others; without, it gives fat_invalid_name.
fat_result walk_path(volume_state& volume, std::string_view path, bool follow_dots,
                     walked_path& out);

// True when a short entry describes a directory.
bool is_directory_entry(const raw_entry& entry);
// The parent of a directory, from its ".." entry (0 for the root).
fat_result parent_of(volume_state& volume, std::uint32_t directory, std::uint32_t& parent);

}  // namespace zq5::securedisk

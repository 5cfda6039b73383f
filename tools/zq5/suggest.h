// SPDX-License-Identifier: Apache-2.0
// The valid word a mistyped one most likely meant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zq5::cli {

// Edits between two words, ignoring ASCII case: insertions, deletions, substitutions, and a
// swap of two neighbouring letters, which is one slip of the fingers ("lsit" for "list").
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate the word is a likely typo of, or "" when none is close enough: one edit for
// words of up to four letters, two for longer ones; or the only candidate the word begins.
std::string nearest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace zq5::cli

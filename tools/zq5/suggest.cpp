// SPDX-License-Identifier: Apache-2.0
#include "suggest.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace zq5::cli {

namespace {

// Scores a mistyped word against the valid ones and suggests at most one. nearest takes the
// closest candidate by edit_distance, and when that is too far off, falls back to the one
// candidate that the word begins. Both steps compare letters through lower, so a difference in
// case costs nothing.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the optimal string alignment table: two back, one back, this one.
  std::vector<std::size_t> before(b.size() + 1);
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows without copying: previous now holds the row just filled, and row gets an
    // older one whose cells the next pass overwrites. The result is therefore read from previous,
    // which also covers an empty a: b.size() insertions.
    before.swap(previous);
    previous.swap(row);
  }
  return previous[b.size()];
}

std::string nearest(std::string_view word, const std::vector<std::string>& candidates) {
  if (word.empty()) return {};
  // Leading dashes are not letters the user could have mistyped.
  const std::size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
  // One letter gives nothing to go on.
  if (letters < 2) return {};
  const std::size_t allowed = letters <= 4 ? 1 : 2;
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& c : candidates) {
    const std::size_t d = edit_distance(word, c);
    // Strictly less, so the earliest of equally close candidates wins.
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  if (best_distance <= allowed) return best;
  std::string only;
  for (const auto& c : candidates) {
    // "tra" is five edits from "transmit", so it is found here and not above. A second candidate
    // with the same beginning makes the word ambiguous, and nothing is suggested.
    if (c.size() > word.size() && edit_distance(word, c.substr(0, word.size())) == 0) {
      if (!only.empty()) return {};
      only = c;
    }
  }
  return only;
}

}  // namespace zq5::cli

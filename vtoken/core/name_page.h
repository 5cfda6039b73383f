// SPDX-License-Identifier: Apache-2.0
// One page of a name list answer, as the token sends applications, containers and files: each
// name with its terminating zero, and the list's closing zero once nothing follows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq5::vtoken {

struct name_page {
  std::vector<std::uint8_t> answer;
  std::size_t taken = 0;  // names in the answer
  bool complete = false;  // the last page: the closing zero is in the answer
};

// `names` holds up to one more than a page (whether anything follows decides the last page);
// at most `page` (at least 1) of them go in, and no more than fit in `limit` bytes. Room is kept
// for the closing zero beside the last name, so that it always fits.
inline name_page page_of_names(const std::vector<std::string>& names, std::size_t page,
                               std::size_t limit) {
  name_page p;
  while (p.taken < names.size() && p.taken < page &&
         p.answer.size() + names[p.taken].size() + 2 <= limit) {
    p.answer.insert(p.answer.end(), names[p.taken].begin(), names[p.taken].end());
    p.answer.push_back(0);
    ++p.taken;
  }
  if (p.taken == names.size()) {
    p.answer.push_back(0);
    p.complete = true;
  }
  return p;
}

}  // namespace zq5::vtoken

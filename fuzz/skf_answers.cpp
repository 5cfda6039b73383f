// SPDX-License-Identifier: Apache-2.0
// The readers of the answers applications, PINs and files come back with, on any bytes a token
// could send: the open answer, PIN information, file information and list pages.
//
// Input: one selector byte, then the answer. For lists, the answer is records of
// [more][len-hi][len-lo][page...]; a short tail is the last page.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "skf/answer_readers.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void lists(std::span<const std::uint8_t> input) {
  zq5::skf::list_pages pages;
  std::vector<std::uint8_t> expected;
  while (!input.empty()) {
    const bool more = (input[0] & 1) != 0;
    std::size_t length = input.size() - 1;
    std::size_t skip = 1;
    if (input.size() >= 3) {
      length = std::min<std::size_t>(static_cast<std::size_t>(input[1]) << 8 | input[2],
                                     input.size() - 3);
      skip = 3;
    }
    const std::span<const std::uint8_t> page = input.subspan(skip, length);
    const bool fits = page.size() <= zq5::skf::list_pages::k_limit - expected.size();
    const zq5::frame::result added = pages.add(page, more);
    check(added.ok() == (fits && !(more && page.empty())));
    if (!added.ok()) break;
    expected.insert(expected.end(), page.begin(), page.end());
    check(pages.bytes().size() == expected.size());
    check(std::equal(expected.begin(), expected.end(), pages.bytes().begin()));
    input = input.subspan(skip + length);
  }
  check(pages.bytes().size() <= zq5::skf::list_pages::k_limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> answer(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto opened = zq5::skf::read_open_answer(answer);
      check(opened.has_value() == (answer.size() == 10));
      if (opened) check(opened->application == (answer[8] << 8 | answer[9]));
      break;
    }
    case 1: {
      const auto info = zq5::skf::read_pin_info(answer);
      check(info.has_value() == (answer.size() >= 3));
      if (info) check(info->remaining_tries == answer[1]);
      break;
    }
    case 2: {
      const auto info = zq5::skf::read_file_info(answer);
      check(info.has_value() == (answer.size() >= 12));
      if (info) {
        check(info->size == (std::uint32_t{answer[0]} << 24 | std::uint32_t{answer[1]} << 16 |
                             std::uint32_t{answer[2]} << 8 | answer[3]));
        check(info->write_rights ==
              (std::uint32_t{answer[11]} << 24 | std::uint32_t{answer[10]} << 16 |
               std::uint32_t{answer[9]} << 8 | answer[8]));
      }
      break;
    }
    default:
      lists(answer);
      break;
  }
  return 0;
}

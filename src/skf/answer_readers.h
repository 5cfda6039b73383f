// SPDX-License-Identifier: Apache-2.0
// Readers of the answers that applications, PINs and files come back with. Every byte is the
// token's: each reader checks the length it decodes and never reads past the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame/result.h"

namespace zq5::skf {

// "OpenApplication": 10 bytes, the application identifier big-endian in the last two.
struct open_answer {
  std::uint8_t record[10] = {};
  std::uint16_t application = 0;
};
std::optional<open_answer> read_open_answer(std::span<const std::uint8_t> answer);

// "GetPinInfo": maximum tries, remaining tries, default-PIN flag; bytes after them are ignored.
struct pin_info {
  std::uint8_t max_tries = 0;
  std::uint8_t remaining_tries = 0;
  std::uint8_t default_pin = 0;
};
std::optional<pin_info> read_pin_info(std::span<const std::uint8_t> answer);

// "GetFileInfo": size big-endian, then the read and write rights as the token holds them (low
// byte first); bytes after them are ignored.
struct file_info {
  std::uint32_t size = 0;
  std::uint32_t read_rights = 0;
  std::uint32_t write_rights = 0;
};
std::optional<file_info> read_file_info(std::span<const std::uint8_t> answer);

// A name list the token answers in pages (6A9E: more follow): the pages concatenated unchanged,
// up to a limit. A page that would pass the limit, or a "more follow" page without a byte (a
// token that would keep the host asking), ends the list with bad_answer.
class list_pages {
 public:
  static constexpr std::size_t k_limit = 65535;

  // Adds one page; `more` is true for a page answered with 6A9E.
  frame::result add(std::span<const std::uint8_t> page, bool more);
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zq5::skf

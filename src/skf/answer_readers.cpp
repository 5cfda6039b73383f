// SPDX-License-Identifier: Apache-2.0
#include "skf/answer_readers.h"

#include <algorithm>

#include "apdu/builders.h"
#include "crypto/byte_order.h"

namespace zq5::skf {

// Decodes token answers into plain structures, returning nothing when the length does not fit, and
// gathers paged name lists. An open answer must have its exact size, while the other two readers
// accept longer ones.
std::optional<open_answer> read_open_answer(std::span<const std::uint8_t> answer) {
  if (answer.size() != apdu::k_open_answer_size) return std::nullopt;
  open_answer out;
  std::copy(answer.begin(), answer.end(), out.record);
  out.application = crypto::get_be16(&answer[8]);
  return out;
}

std::optional<pin_info> read_pin_info(std::span<const std::uint8_t> answer) {
  if (answer.size() < apdu::k_pin_info_size) return std::nullopt;
  return pin_info{answer[0], answer[1], answer[2]};
}

std::optional<file_info> read_file_info(std::span<const std::uint8_t> answer) {
  if (answer.size() < apdu::k_file_info_size) return std::nullopt;
  return file_info{crypto::get_be32(&answer[0]), crypto::get_le32(&answer[4]),
                   crypto::get_le32(&answer[8])};
}

frame::result list_pages::add(std::span<const std::uint8_t> page, bool more) {
  // The stored size never exceeds k_limit, so the subtraction cannot wrap. An empty last page is
  // accepted, which lets a token without entries give an empty list.
  if (page.size() > k_limit - bytes_.size() || (more && page.empty())) {
    return frame::result::fail(frame::failure::bad_answer);
  }
  bytes_.insert(bytes_.end(), page.begin(), page.end());
  return frame::result::success();
}

}  // namespace zq5::skf

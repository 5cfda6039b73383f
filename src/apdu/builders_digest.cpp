// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"

namespace zq5::apdu {
namespace {

// A hash: at least one byte (a 9000 without one is no result), at most the longest the token
// computes.
constexpr answer_shape k_hash_answer{1, k_max_digest_size};

}  // namespace

command_ptr digest_builder::digest_init(std::uint8_t code,
                                        std::span<const std::uint8_t> data) const {
  auto command = std::make_unique<apdu_command>(data.empty() ? CASE_1 : CASE_3E, 0x80, 0xB4, 0x00,
                                                code, "DigestInit");
  if (!data.empty()) command->set_data(data);
  return command;
}

command_ptr digest_builder::digest(std::span<const std::uint8_t> message) const {
  // An empty message is the same command without data.
  auto command = std::make_unique<apdu_command>(message.empty() ? CASE_2E : CASE_4E, 0x80, 0xB6,
                                                0x00, 0x00, "Digest");
  if (!message.empty()) command->set_data(message);
  command->set_le(0);
  command->expect_answer(k_hash_answer);
  return command;
}

command_ptr digest_builder::digest_update(std::span<const std::uint8_t> part) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0xB8, 0x00, 0x00, "DigestUpdate");
  command->set_data(part);
  return command;
}

command_ptr digest_builder::digest_final() const {
  auto command = std::make_unique<apdu_command>(CASE_2E, 0x80, 0xBA, 0x00, 0x00, "DigestFinal");
  command->set_le(0);
  command->expect_answer(k_hash_answer);
  return command;
}

const digest_builder& digest_commands() {
  static const digest_builder instance;
  return instance;
}

}  // namespace zq5::apdu

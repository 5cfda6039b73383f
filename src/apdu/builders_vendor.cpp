// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"

namespace zq5::apdu {

command_ptr vendor_builder::get_fs_max_cap() const {
  auto command = std::make_unique<apdu_command>(CASE_2E, 0xC0, 0x02, 0x00, 0x00, "GetFSMaxCap");
  command->set_le(4);
  command->expect_answer(answer_shape::exactly(k_capacity_size));
  return command;
}

command_ptr vendor_builder::read_oem_info(std::uint16_t offset, std::uint32_t length) const {
  auto command =
      std::make_unique<apdu_command>(CASE_2E, 0xC0, 0x0A, static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset), "ReadOemInfo");
  command->set_le(length);
  // Near the end of the area the token answers with what is left.
  command->expect_answer(answer_shape::at_most(length));
  return command;
}

const vendor_builder& vendor_commands() {
  static const vendor_builder instance;
  return instance;
}

}  // namespace zq5::apdu

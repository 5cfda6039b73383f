// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"

namespace zq5::apdu {

// Builds the commands that address the device as a whole: information records, label, device
// authentication and its key, and random bytes. The methods keep no state between calls; they
// return a command to be sent by the caller, with the expected answer size declared where there is
// an answer.
command_ptr device_builder::get_dev_info() const {
  auto command = std::make_unique<apdu_command>(CASE_2E, 0x80, 0x04, 0x00, 0x00, "GetDevInfo");
  command->expect_answer(answer_shape::exactly(k_device_record_size));
  return command;
}

command_ptr device_builder::get_short_dev_info() const {
  // Same instruction as GetDevInfo; P1 set to 0x01 selects the short record, so the expected size
  // has to differ too.
  auto command = std::make_unique<apdu_command>(CASE_2E, 0x80, 0x04, 0x01, 0x00, "GetShortDevInfo");
  command->expect_answer(answer_shape::exactly(k_short_info_size));
  return command;
}

command_ptr device_builder::set_label(std::string_view label) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x02, 0x00, 0x00, "SetLabel");
  // The label goes out as its raw bytes, without terminator or padding.
  command->set_data(reinterpret_cast<const std::uint8_t*>(label.data()),
                    static_cast<std::uint32_t>(label.size()));
  return command;
}

command_ptr device_builder::dev_auth(std::uint8_t p2, std::span<const std::uint8_t> data) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x10, 0x00, p2, "DevAuth");
  command->set_data(data);
  return command;
}

command_ptr device_builder::change_dev_auth_key(std::span<const std::uint8_t> key) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0xC0, 0x36, 0x00, 0x00, "ChangeDevAuthKeyEx");
  command->set_data(key);
  return command;
}

command_ptr device_builder::gen_random(std::uint32_t length, bool remote_unblock) const {
  auto command = std::make_unique<apdu_command>(CASE_2E, 0x80, 0x50, remote_unblock ? 0x01 : 0x00,
                                                0x00, "GenRandom");
  command->set_le(length);
  // Fewer random bytes than requested do not count as a result, so a caller cannot end up with a
  // partly filled buffer.
  command->expect_answer(answer_shape::exactly(length));
  return command;
}

const device_builder& device_commands() {
  static const device_builder instance;
  return instance;
}

}  // namespace zq5::apdu

// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "apdu/command_data.h"

namespace zq5::apdu {

// Builds the commands that create, list, delete, open and close an application on the token. A
// method fills in a new apdu_command and hands it to the caller; nothing is sent here. Opening
// goes by name, and its answer carries a 16-bit identifier that the caller keeps and passes to
// close_application.
command_ptr application_builder::create_application(std::span<const std::uint8_t> record) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0x80, 0x20, 0x00, 0x00, "CreateApplication");
  command->set_data(record);
  return command;
}

command_ptr application_builder::enum_application() const {
  auto command = std::make_unique<apdu_command>(CASE_2E, 0x80, 0x22, 0x00, 0x00, "EnumApplication");
  // A page of names, whatever its length: the list reader bounds the whole.
  command->expect_answer(answer_shape::any());
  return command;
}

command_ptr application_builder::delete_application(std::string_view name) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0x80, 0x24, 0x00, 0x00, "DeleteApplication");
  memory::wiped_bytes data;
  append(data, name);
  command->set_data(data);
  return command;
}

command_ptr application_builder::open_application(std::string_view name) const {
  auto command = std::make_unique<apdu_command>(CASE_4E, 0x80, 0x26, 0x00, 0x00, "OpenApplication");
  memory::wiped_bytes data;
  append(data, name);
  command->set_data(data);
  command->set_le(k_open_answer_size);
  // The identifier is in the last two bytes: a shorter answer has none.
  command->expect_answer(answer_shape::exactly(k_open_answer_size));
  return command;
}

command_ptr application_builder::close_application(std::uint16_t application) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0x80, 0x28, 0x00, 0x00, "CloseApplication");
  // The identifier is the whole data field; the 0 says that no further bytes will be appended to
  // it.
  command->set_data(application_data(application, 0));
  return command;
}

const application_builder& application_commands() {
  // Built on the first call and shared afterwards; C++ makes that first construction thread-safe.
  static const application_builder instance;
  return instance;
}

}  // namespace zq5::apdu

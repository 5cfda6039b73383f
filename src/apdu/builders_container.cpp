// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "apdu/command_data.h"

namespace zq5::apdu {
namespace {

// Builds the container commands: create, open, close, list, delete and query. Creating, opening,
// deleting and querying address a container by name within an application, and this helper lays
// out their data as the application identifier followed by the name. Creating and opening answer
// an identifier, which close_container takes instead of the name.
command_ptr named(std::uint32_t case_code, std::uint8_t ins, std::string_view command_name,
                  std::uint16_t application, std::string_view name) {
  auto command = std::make_unique<apdu_command>(case_code, 0x80, ins, 0x00, 0x00, command_name);
  // The name runs to the end of the data field with no length or terminator, so nothing can be
  // appended after it. For application 1 and the name "AB" the data is 00 01 41 42.
  memory::wiped_bytes data = application_data(application, name.size());
  append(data, name);
  command->set_data(data);
  return command;
}

// "CreateContainer" and "OpenContainer" answer the container identifier, and nothing else.
command_ptr answering_id(std::uint8_t ins, std::string_view command_name, std::uint16_t application,
                         std::string_view name) {
  command_ptr command = named(CASE_4E, ins, command_name, application, name);
  // The requested length and the accepted shape use the same constant, and must change together.
  command->set_le(k_container_id_size);
  command->expect_answer(answer_shape::exactly(k_container_id_size));
  return command;
}

}  // namespace

command_ptr container_builder::create_container(std::uint16_t application,
                                                std::string_view name) const {
  return answering_id(0x40, "CreateContainer", application, name);
}

command_ptr container_builder::open_container(std::uint16_t application,
                                              std::string_view name) const {
  return answering_id(0x42, "OpenContainer", application, name);
}

command_ptr container_builder::close_container(std::uint16_t application,
                                               std::uint16_t container) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x44, 0x00, 0x00, "CloseContainer");
  // The 2 reserves room for the container identifier, making four bytes in total.
  memory::wiped_bytes data = application_data(application, 2);
  append_be16(data, container);
  command->set_data(data);
  return command;
}

command_ptr container_builder::enum_containers(std::uint16_t application) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x46, 0x00, 0x00, "EnumContainers");
  // The application identifier alone is the data: the listing covers one application, and no name
  // filter is sent.
  command->set_data(application_data(application, 0));
  // A page of names, whatever its length: the list reader bounds the whole.
  command->expect_answer(answer_shape::any());
  return command;
}

command_ptr container_builder::delete_container(std::uint16_t application,
                                                std::string_view name) const {
  return named(CASE_3E, 0x48, "DeleteContainer", application, name);
}

command_ptr container_builder::get_container_info(std::uint16_t application,
                                                  std::string_view name) const {
  // The query goes by name, so the caller needs no container identifier for it. The record has a
  // fixed size, and a shorter or longer answer does not fit the declared shape.
  command_ptr command = named(CASE_4E, 0x4A, "GetContainerInfo", application, name);
  command->set_le(k_container_info_size);
  command->expect_answer(answer_shape::exactly(k_container_info_size));
  return command;
}

const container_builder& container_commands() {
  static const container_builder instance;
  return instance;
}

}  // namespace zq5::apdu

// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "apdu/command_data.h"

namespace zq5::apdu {
namespace {

// "CreateFile", "DeleteFile", "EnumFiles" and "GetFileInfo" carry the application identifier in
// P1 (high byte) and P2 (low byte).
std::unique_ptr<apdu_command> file_command(std::uint32_t case_code, std::uint8_t ins,
                                           std::uint16_t application, std::string_view name) {
  // The casts keep one byte each, so application 0x1234 gives P1 = 0x12 and P2 = 0x34. The
  // identifier must not be repeated in the data of these commands.
  return std::make_unique<apdu_command>(case_code, 0x80, ins,
                                        static_cast<std::uint8_t>(application >> 8),
                                        static_cast<std::uint8_t>(application), name);
}

}  // namespace

// The record goes out as the caller laid it out: no length is put in front of it and nothing in it
// is checked here.
command_ptr file_builder::create_file(std::uint16_t application,
                                      std::span<const std::uint8_t> record) const {
  auto command = file_command(CASE_3E, 0x30, application, "CreateFile");
  command->set_data(record);
  return command;
}

// The name is the whole data field, with no length or terminator, so its end is the end of the
// data.
command_ptr file_builder::delete_file(std::uint16_t application, std::string_view name) const {
  auto command = file_command(CASE_3E, 0x32, application, "DeleteFile");
  memory::wiped_bytes data;
  append(data, name);
  command->set_data(data);
  return command;
}

// A page that is not the last ends with SW_MORE_ENTRIES, which run_command takes for a failure
// unless the caller passes more_entries::accepted.
command_ptr file_builder::enum_files(std::uint16_t application) const {
  auto command = file_command(CASE_2E, 0x34, application, "EnumFiles");
  // A page of names, whatever its length: the list reader bounds the whole.
  command->expect_answer(answer_shape::any());
  return command;
}

command_ptr file_builder::get_file_info(std::uint16_t application, std::string_view name) const {
  // safe_to_repeat knows this query by its CLA and INS, 80 36; a change to either must be made in
  // k_repeatable too.
  auto command = file_command(CASE_4E, 0x36, application, "GetFileInfo");
  memory::wiped_bytes data;
  append(data, name);
  command->set_data(data);
  command->set_le(k_file_info_size);
  // Size and the two rights words; a token may add bytes of its own.
  command->expect_answer({k_file_info_size, 0xFFFFFFFFU});
  return command;
}

// Here the application travels in the data and P1 and P2 stay zero. Application 1, offset 0x0100,
// length 0x20 and name "ab" give 00 01, 01 00, 00 20, 00 02, 61 62.
command_ptr file_builder::read_file(std::uint16_t application, std::uint16_t offset,
                                    std::uint16_t length, std::string_view name) const {
  auto command = std::make_unique<apdu_command>(CASE_4E, 0x80, 0x38, 0x00, 0x00, "ReadFile");
  // The 6 covers offset, length and name length at two bytes each; application_data adds the two
  // bytes of the identifier itself.
  memory::wiped_bytes data = application_data(application, 6 + name.size());
  append_be16(data, offset);
  append_be16(data, length);
  append_be16(data, static_cast<std::uint32_t>(name.size()));
  append(data, name);
  command->set_data(data);
  command->set_le(length);
  // Fewer bytes than asked: the file ends there.
  command->expect_answer(answer_shape::at_most(length));
  return command;
}

// Both variable parts carry a 2-byte length in front. Application 1, offset 0, name "a" and the
// single byte FF give 00 01, 00 00, 00 01, 61, 00 01, FF: ten bytes, just what is reserved.
command_ptr file_builder::write_file(std::uint16_t application, std::uint16_t offset,
                                     std::string_view name,
                                     std::span<const std::uint8_t> bytes) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x3A, 0x00, 0x00, "WriteFile");
  memory::wiped_bytes data = application_data(application, 6 + name.size() + bytes.size());
  append_be16(data, offset);
  append_be16(data, static_cast<std::uint32_t>(name.size()));
  append(data, name);
  append_be16(data, static_cast<std::uint32_t>(bytes.size()));
  append(data, bytes);
  command->set_data(data);
  return command;
}

const file_builder& file_commands() {
  static const file_builder instance;
  return instance;
}

}  // namespace zq5::apdu

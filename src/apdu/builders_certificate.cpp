// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "apdu/command_data.h"

namespace zq5::apdu {
namespace {

// Builds the commands that import, export and delete a certificate in a container, and the one
// that sets a cursor. This helper lays out the application and container identifiers that open the
// data field, with room for more bytes, and slot turns the signing choice into 1 or 0. Import
// sends that choice as data, while export and delete send it in P1.
memory::wiped_bytes container_data(std::uint16_t application, std::uint16_t container,
                                   std::size_t more) {
  memory::wiped_bytes data = application_data(application, 2 + more);
  append_be16(data, container);
  return data;
}

std::uint8_t slot(bool sign) {
  return sign ? 1 : 0;
}

}  // namespace

command_ptr certificate_builder::import_certificate(std::uint16_t application,
                                                    std::uint16_t container, bool sign,
                                                    std::uint32_t length) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0x80, 0x4C, 0x00, 0x00, "ImportCertificate");
  // The 5 extra bytes are the slot (1) and the length (4).
  memory::wiped_bytes data = container_data(application, container, 5);
  data.push_back(slot(sign));
  // The length goes out as two big-endian halves, high half first: 0x00012345 becomes 00 01 23 45.
  // The certificate bytes themselves are not part of this command.
  append_be16(data, length >> 16);
  append_be16(data, length & 0xFFFF);
  command->set_data(data);
  return command;
}

// There is no data field: the cursor is split over P1 and P2, so 0x1234 gives P1 0x12 and P2 0x34.
command_ptr certificate_builder::set_zfs_cursor(std::uint16_t cursor) const {
  return std::make_unique<apdu_command>(CASE_1, 0xC0, 0x52, static_cast<std::uint8_t>(cursor >> 8),
                                        static_cast<std::uint8_t>(cursor), "SetzFSCursor");
}

command_ptr certificate_builder::export_certificate(std::uint16_t application,
                                                    std::uint16_t container, bool sign) const {
  auto command =
      std::make_unique<apdu_command>(CASE_4E, 0x80, 0x4E, slot(sign), 0x00, "ExportCertificate");
  command->set_data(container_data(application, container, 0));
  command->set_le(0);
  command->expect_answer(answer_shape::at_most(k_certificate_page_size));
  return command;
}

command_ptr certificate_builder::delete_certificate(std::uint16_t application,
                                                    std::uint16_t container, bool sign) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0xC0, 0x24, slot(sign), 0x00, "DeleteCertificate");
  command->set_data(container_data(application, container, 0));
  return command;
}

const certificate_builder& certificate_commands() {
  static const certificate_builder instance;
  return instance;
}

}  // namespace zq5::apdu

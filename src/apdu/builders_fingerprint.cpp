// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "apdu/command_data.h"

namespace zq5::apdu {

// P1 and P2 pass through unchanged; the application alone forms the data. The command is not in
// k_repeatable, so once delivered it is only read again, not sent again.
command_ptr fingerprint_builder::delete_finger_print(std::uint8_t p1, std::uint8_t p2,
                                                     std::uint16_t application) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0xC0, 0xB3, p1, p2, "DeleteFingerPrint");
  command->set_data(application_data(application, 0));
  return command;
}

const fingerprint_builder& fingerprint_commands() {
  static const fingerprint_builder instance;
  return instance;
}

}  // namespace zq5::apdu

// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "crypto/byte_order.h"

namespace zq5::apdu {

command_ptr cipher_builder::destroy_session_key(std::uint32_t application, std::uint32_t container,
                                                std::uint32_t key) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0x80, 0xC4, 0x00, 0x00, "DestroySessionKey");
  // Identifiers travel as 2-byte big-endian numbers.
  std::uint8_t data[6] = {};
  crypto::put_be16(application, &data[0]);
  crypto::put_be16(container, &data[2]);
  crypto::put_be16(key, &data[4]);
  command->set_data(data, sizeof data);
  return command;
}

const cipher_builder& cipher_commands() {
  static const cipher_builder instance;
  return instance;
}

}  // namespace zq5::apdu

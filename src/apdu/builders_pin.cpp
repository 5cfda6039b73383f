// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "apdu/command_data.h"

namespace zq5::apdu {
namespace {

// CLA 84: the command carries a cryptogram and a MAC.
constexpr std::uint8_t k_cla_secured = 0x84;

}  // namespace

// The PIN type goes in P2 and the application in the data. As 80 14 is listed in k_repeatable, the
// query may be sent again after its answer was lost twice.
command_ptr pin_builder::get_pin_info(std::uint16_t application, std::uint8_t type) const {
  auto command = std::make_unique<apdu_command>(CASE_4E, 0x80, 0x14, 0x00, type, "GetPinInfo");
  command->set_data(application_data(application, 0));
  command->set_le(k_pin_info_size);
  // Maximum tries, remaining tries, default-PIN flag; a token may add bytes of its own.
  command->expect_answer({k_pin_info_size, 0xFFFFFFFFU});
  return command;
}

// The cryptogram runs to the end of the data without a length. INS 0x18 under CLA 0x80 must stay
// out of k_repeatable: a second sending after a lost answer could present the same PIN twice.
command_ptr pin_builder::verify_pin(std::uint16_t application, std::uint8_t type,
                                    std::span<const std::uint8_t> cryptogram) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x18, 0x00, type, "VerifyPin");
  memory::wiped_bytes data = application_data(application, cryptogram.size());
  append(data, cryptogram);
  command->set_data(data);
  return command;
}

// The data is application, block, MAC, in that order and with no lengths between them, so nothing
// in the command marks where the block ends and the MAC begins.
command_ptr pin_builder::change_pin(std::uint16_t application, std::uint8_t type,
                                    std::span<const std::uint8_t> block,
                                    std::span<const std::uint8_t> mac) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, k_cla_secured, 0x16, 0x00, type, "ChangePin");
  memory::wiped_bytes data = application_data(application, block.size() + mac.size());
  append(data, block);
  append(data, mac);
  command->set_data(data);
  return command;
}

// There is no PIN type to choose here, so P2 is zero. INS 0x1A is shared by three commands that
// differ in P1 and P2: 00 00 here, 01 00 for the remote form and 00 01 for the MS form.
command_ptr pin_builder::unblock_pin(std::uint16_t application, std::span<const std::uint8_t> block,
                                     std::span<const std::uint8_t> mac) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, k_cla_secured, 0x1A, 0x00, 0x00, "UnblockPin");
  memory::wiped_bytes data = application_data(application, block.size() + mac.size());
  append(data, block);
  append(data, mac);
  command->set_data(data);
  return command;
}

// The application identifier is the whole data field, hence no extra room is asked of
// application_data.
command_ptr pin_builder::clear_secure_state(std::uint16_t application) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0x80, 0x1C, 0x00, 0x00, "ClearSecureState");
  command->set_data(application_data(application, 0));
  return command;
}

// The caller hands over everything that follows the application as one run of bytes. The secured
// CLA is only a header value: no cryptogram or MAC is computed here.
command_ptr pin_builder::remote_unblock_pin(std::uint16_t application,
                                            std::span<const std::uint8_t> data_in) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, k_cla_secured, 0x1A, 0x01, 0x00, "RemoteUnblockPin");
  memory::wiped_bytes data = application_data(application, data_in.size());
  append(data, data_in);
  command->set_data(data);
  return command;
}

// Only P1 = 1 and the name set this apart from verify_pin; the data has the same layout, and the
// command is likewise kept from being sent twice.
command_ptr pin_builder::verify_pin_ms(std::uint16_t application, std::uint8_t type,
                                       std::span<const std::uint8_t> data_in) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x18, 0x01, type, "VerifyPin_MS");
  memory::wiped_bytes data = application_data(application, data_in.size());
  append(data, data_in);
  command->set_data(data);
  return command;
}

// P1 = 1 marks this form of INS 0x16. The two parts are joined without lengths, so swapping them
// would yield a command of the same size with a different meaning.
command_ptr pin_builder::change_pin_ms(std::uint16_t application, std::uint8_t type,
                                       std::span<const std::uint8_t> first,
                                       std::span<const std::uint8_t> second) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, k_cla_secured, 0x16, 0x01, type, "ChangePin_ms");
  memory::wiped_bytes data = application_data(application, first.size() + second.size());
  append(data, first);
  append(data, second);
  command->set_data(data);
  return command;
}

// The MS form is marked in P2 here, while verify_pin_ms and change_pin_ms mark it in P1; P1 = 1
// would turn this into the header of remote_unblock_pin.
command_ptr pin_builder::unblock_pin_ms(std::uint16_t application,
                                        std::span<const std::uint8_t> block,
                                        std::span<const std::uint8_t> new_pin) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, k_cla_secured, 0x1A, 0x00, 0x01, "UnblockPin_MS");
  memory::wiped_bytes data = application_data(application, block.size() + new_pin.size());
  append(data, block);
  append(data, new_pin);
  command->set_data(data);
  return command;
}

const pin_builder& pin_commands() {
  static const pin_builder instance;
  return instance;
}

}  // namespace zq5::apdu

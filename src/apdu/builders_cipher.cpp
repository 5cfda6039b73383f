// SPDX-License-Identifier: Apache-2.0
#include <algorithm>

#include "apdu/builders.h"
#include "apdu/command_data.h"
#include "crypto/byte_order.h"

namespace zq5::apdu {
namespace {

// Builds the commands that create and destroy session keys and that encrypt, decrypt and compute a
// MAC with them. The data field of a keyed command opens with the six bytes laid out here:
// application, container and key, two big-endian bytes each. On top of keyed, blocks is for
// answers as long as the input and rest for answers with just an upper limit. A session key's
// identifier comes from the answer to new_key's command; the caller puts it into the key_address
// for the init, update and final steps.
memory::wiped_bytes key_data(const key_address& key, std::size_t more) {
  memory::wiped_bytes data;
  data.reserve(6 + more);
  append_be16(data, key.application);
  append_be16(data, key.container);
  append_be16(data, key.key);
  return data;
}

// The class byte is fixed at 0x80 and P1 and P2 at zero, so commands built here differ in INS,
// case and data. An empty more leaves the six address bytes alone. With CASE_4E the caller still
// has to set the answer length and shape.
command_ptr keyed(std::uint32_t case_code, std::uint8_t ins, std::string_view name,
                  const key_address& key, std::span<const std::uint8_t> more) {
  auto command = std::make_unique<apdu_command>(case_code, 0x80, ins, 0x00, 0x00, name);
  memory::wiped_bytes data = key_data(key, more.size());
  append(data, more);
  command->set_data(data);
  return command;
}

// The case 4 commands here carry no Le (Le 0: the token answers as long as the result is); the
// answer shape bounds what is accepted.

// A case 4 command whose answer is exactly as long as its blocks.
command_ptr blocks(std::uint8_t ins, std::string_view name, const key_address& key,
                   std::span<const std::uint8_t> data) {
  command_ptr command = keyed(CASE_4E, ins, name, key, data);
  command->expect_answer(answer_shape::exactly(static_cast<std::uint32_t>(data.size())));
  return command;
}

command_ptr rest(std::uint8_t ins, std::string_view name, const key_address& key,
                 std::span<const std::uint8_t> data, std::uint32_t answer_max) {
  command_ptr command = keyed(CASE_4E, ins, name, key, data);
  command->expect_answer(answer_shape::at_most(answer_max));
  return command;
}

command_ptr new_key(std::uint8_t ins, std::uint16_t application, std::uint16_t container,
                    std::uint32_t algorithm, std::span<const std::uint8_t> value) {
  auto command = std::make_unique<apdu_command>(CASE_4E, 0xC0, ins, 0x00, 0x00, "SetSessionKey");
  memory::wiped_bytes data;
  data.reserve(8 + k_plain_key_field);
  append_be16(data, application);
  append_be16(data, container);
  std::uint8_t word[4];
  crypto::put_be32(algorithm, word);
  append(data, word);
  append(data, value);
  command->set_data(data);
  // The key identifier, nothing else: without it there is no key to hand out.
  command->expect_answer(answer_shape::exactly(k_key_id_size));
  return command;
}

}  // namespace

// Sends the same six-byte address as key_data, but from 32-bit arguments, so the values must fit
// in 16 bits. Application 1, container 2 and key 3 give 00 01 00 02 00 03.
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

command_ptr cipher_builder::generate_session_key(std::uint16_t application, std::uint16_t container,
                                                 std::uint32_t algorithm) const {
  // No value follows the algorithm, so the data field is 8 bytes long.
  return new_key(0x10, application, container, algorithm, {});
}

command_ptr cipher_builder::set_session_key(std::uint16_t application, std::uint16_t container,
                                            std::uint32_t algorithm,
                                            std::span<const std::uint8_t> value) const {
  // The token gets a field of fixed size whatever the key length: a shorter value sits at the
  // front with zeros after it, and bytes beyond the field are not copied.
  std::uint8_t field[k_plain_key_field] = {};
  std::copy_n(value.begin(), std::min<std::size_t>(value.size(), sizeof field), field);
  command_ptr command = new_key(0x12, application, container, algorithm, field);
  // The array is plain stack memory holding the key, so it is cleared by hand, once new_key has
  // copied it into the command.
  memory::wipe(field, sizeof field);
  return command;
}

command_ptr cipher_builder::encrypt_init(const key_address& key,
                                         std::span<const std::uint8_t> parameters) const {
  return keyed(CASE_3E, 0xA4, "EncryptInit", key, parameters);
}

command_ptr cipher_builder::decrypt_init(const key_address& key,
                                         std::span<const std::uint8_t> parameters) const {
  // Unlike "EncryptInit", a case 4 command (answered by the status word alone).
  return keyed(CASE_4E, 0xAC, "DecryptInit", key, parameters);
}

command_ptr cipher_builder::mac_init(const key_address& key,
                                     std::span<const std::uint8_t> parameters) const {
  return keyed(CASE_3E, 0xBC, "MacInit", key, parameters);
}

command_ptr cipher_builder::encrypt_update(const key_address& key,
                                           std::span<const std::uint8_t> data) const {
  return blocks(0xA8, "EncryptUpdate", key, data);
}

command_ptr cipher_builder::decrypt_update(const key_address& key,
                                           std::span<const std::uint8_t> data) const {
  return blocks(0xB0, "DecryptUpdate", key, data);
}

command_ptr cipher_builder::encrypt_final(const key_address& key,
                                          std::span<const std::uint8_t> data,
                                          std::uint32_t answer_max) const {
  return rest(0xAA, "EncryptFinal", key, data, answer_max);
}

command_ptr cipher_builder::decrypt_final(const key_address& key,
                                          std::span<const std::uint8_t> data,
                                          std::uint32_t answer_max) const {
  return rest(0xB2, "DecryptFinal", key, data, answer_max);
}

command_ptr cipher_builder::mac_update(const key_address& key,
                                       std::span<const std::uint8_t> data) const {
  // Unlike the cipher updates this asks for no answer: the result is fetched by mac_final.
  return keyed(CASE_3E, 0xC0, "MacUpdate", key, data);
}

command_ptr cipher_builder::mac_final(const key_address& key) const {
  command_ptr command = keyed(CASE_4E, 0xC2, "MacFinal", key, {});
  // One block of the key's cipher: 8 or 16 bytes.
  command->expect_answer({8, k_mac_answer_max});
  return command;
}

const cipher_builder& cipher_commands() {
  static const cipher_builder instance;
  return instance;
}

}  // namespace zq5::apdu

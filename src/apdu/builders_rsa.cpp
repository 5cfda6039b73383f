// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "apdu/command_data.h"
#include "crypto/byte_order.h"

namespace zq5::apdu {
namespace {

// P1 and P2 of the standard signing commands: the container's signing pair (or the key in the
// data), and no hashing on the token.
constexpr std::uint8_t k_standard_key = 2;
constexpr std::uint8_t k_no_hash = 0x80;

// Writes the value high byte first through a 4-byte buffer: 0x00010002 is appended as 00 01 00 02.
void append_be32(memory::wiped_bytes& data, std::uint32_t value) {
  std::uint8_t word[4];
  crypto::put_be32(value, word);
  append(data, word);
}

// `more` counts only what the caller appends after the container. With more = 2 the storage
// reserved is six bytes: application, container and the two extra.
memory::wiped_bytes slot_data(std::uint16_t application, std::uint16_t container,
                              std::size_t more) {
  memory::wiped_bytes data = application_data(application, 2 + more);
  append_be16(data, container);
  return data;
}

// No RSA command carries an Le: the token answers as long as the result is (Le 0), and the
// shape bounds what is accepted.
command_ptr with_answer(command_ptr command, answer_shape shape) {
  command->expect_answer(shape);
  return command;
}

// Bytes of the modulus a public key's wire form carries.
std::uint32_t modulus_bytes(std::span<const std::uint8_t> pub) {
  // Without this test a shorter key would wrap the unsigned subtraction to a huge length. A wire
  // form of 264 bytes gives 256; one of exactly 8 bytes gives 0, as the short ones do.
  if (pub.size() < 8) return 0;
  return static_cast<std::uint32_t>(pub.size() - 8);
}

}  // namespace

// The answer must be four bytes longer than the modulus: 2048 bits give 256 + 4 = 260 bytes, and
// any other length is judged a bad answer.
command_ptr rsa_builder::gen_rsa_key_pair(std::uint16_t application, std::uint16_t container,
                                          std::uint16_t bits) const {
  auto command = std::make_unique<apdu_command>(CASE_4E, 0x80, 0x54, 0, 0, "GenRSAKeyPair");
  memory::wiped_bytes data = slot_data(application, container, 2);
  append_be16(data, bits);
  command->set_data(data);
  // transmit_apdu sets this time-out on the device before each attempt, so it also covers a
  // repeated read of the answer.
  command->set_timeout(k_rsa_keygen_timeout_ms);
  return with_answer(std::move(command), answer_shape::exactly(bits / 8u + 4u));
}

// The 16 extra bytes are four 4-byte fields: algorithm, length of the wrapped key, a zero and
// key_data_length. The data ends with that last number; no bytes of key data are appended after
// it.
command_ptr rsa_builder::import_rsa_key_pair(std::uint16_t application, std::uint16_t container,
                                             std::uint32_t algorithm,
                                             std::span<const std::uint8_t> wrapped,
                                             std::uint32_t key_data_length) const {
  auto command = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x56, 0, 0, "ImportRSAKeyPair");
  memory::wiped_bytes data = slot_data(application, container, 16 + wrapped.size());
  append_be32(data, algorithm);
  append_be32(data, static_cast<std::uint32_t>(wrapped.size()));
  append(data, wrapped);
  // This zero field holds its place between the wrapped key and key_data_length; leaving it out
  // would shift the last field by four bytes.
  append_be32(data, 0);
  append_be32(data, key_data_length);
  command->set_data(data);
  return command;
}

// The command names only the slot that is to receive the key, with the selector in P1; no key
// material is in its data.
command_ptr rsa_builder::import_ext_rsa_key_pair(std::uint16_t application, std::uint16_t container,
                                                 std::uint8_t selector) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0xC0, 0x20, selector, 0, "ImportExtRSAKeyPair");
  command->set_data(slot_data(application, container, 0));
  return command;
}

// The input follows the slot without a length and is signed as given, since P2 asks for no
// hashing; any digest must be made by the caller beforehand.
command_ptr rsa_builder::rsa_sign_data(std::uint16_t application, std::uint16_t container,
                                       std::span<const std::uint8_t> data) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0x80, 0x58, k_standard_key, k_no_hash, "RSASignData");
  memory::wiped_bytes bytes = slot_data(application, container, data.size());
  append(bytes, data);
  command->set_data(bytes);
  // Case 3 carries no Le; the signature still comes back.
  command->expect_answer(answer_shape::at_most(k_rsa_signature_max));
  return command;
}

// The public key comes with the command, so there is no application or container in front. The 6
// extra bytes are a 4-byte length for the data and a 2-byte one for the signature; the key itself
// has no length field.
command_ptr rsa_builder::rsa_verify(std::uint8_t hash_code, std::span<const std::uint8_t> pub,
                                    std::span<const std::uint8_t> data,
                                    std::span<const std::uint8_t> signature) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0x80, 0x5E, k_standard_key, hash_code, "RSAVerify");
  memory::wiped_bytes bytes;
  bytes.reserve(pub.size() + 6 + data.size() + signature.size());
  append(bytes, pub);
  append_be32(bytes, static_cast<std::uint32_t>(data.size()));
  append(bytes, data);
  append_be16(bytes, static_cast<std::uint32_t>(signature.size()));
  append(bytes, signature);
  command->set_data(bytes);
  return command;
}

// The answer is a key identifier followed by one block as long as the modulus, so a 136-byte
// public key makes the expected length k_key_id_size + 128.
command_ptr rsa_builder::rsa_export_session_key(std::uint16_t application, std::uint16_t container,
                                                std::uint32_t algorithm,
                                                std::span<const std::uint8_t> pub) const {
  auto command = std::make_unique<apdu_command>(CASE_4E, 0x80, 0x5A, 0, 0, "RSAExportSessionKey");
  memory::wiped_bytes data = slot_data(application, container, 4 + pub.size());
  append_be32(data, algorithm);
  append(data, pub);
  command->set_data(data);
  return with_answer(std::move(command), answer_shape::exactly(k_key_id_size + modulus_bytes(pub)));
}

// The session key already has an address on the token, so its 2-byte key number replaces the
// algorithm and the answer carries no key identifier: a 264-byte public key means exactly 256
// bytes back.
command_ptr rsa_builder::rsa_export_session_key_ex(const key_address& key,
                                                   std::span<const std::uint8_t> pub) const {
  auto command = std::make_unique<apdu_command>(CASE_4E, 0x80, 0x5C, 0, 0, "RSAExportSessionKeyEx");
  memory::wiped_bytes data = slot_data(key.application, key.container, 2 + pub.size());
  append_be16(data, key.key);
  append(data, pub);
  command->set_data(data);
  return with_answer(std::move(command), answer_shape::exactly(modulus_bytes(pub)));
}

// Both operations share INS and data layout; `encrypt` changes just P1 and the name. The 4
// reserved bytes hold the input's length, which separates it from the key before it.
command_ptr rsa_builder::ext_rsa_public(bool encrypt, std::span<const std::uint8_t> pub,
                                        std::span<const std::uint8_t> input) const {
  auto command =
      std::make_unique<apdu_command>(CASE_4E, 0x80, 0x60, encrypt ? 1 : 0, 0,
                                     encrypt ? "ExRSAPubKeyEncrypt" : "ExRSAPubKeyOperation");
  memory::wiped_bytes data;
  data.reserve(pub.size() + 4 + input.size());
  append(data, pub);
  append_be32(data, static_cast<std::uint32_t>(input.size()));
  append(data, input);
  command->set_data(data);
  return with_answer(std::move(command), answer_shape::at_most(k_rsa_raw_max));
}

command_ptr rsa_builder::rsa_slot(slot_operation operation, std::uint8_t selector,
                                  std::uint16_t application, std::uint16_t container,
                                  std::span<const std::uint8_t> input) const {
  struct form {
    const char* name;
    std::uint32_t answer_max;
    std::uint8_t ins;
  };
  // Rows are picked by the numeric value of slot_operation, so their order must follow the
  // enumeration, and a new operation needs its row here. These INS values belong to CLA C0: C0 14
  // is not the repeatable 80 14, as safe_to_repeat compares both bytes.
  static constexpr form k_forms[] = {{"RSAPublic", k_rsa_raw_max, 0x14},
                                     {"RSAPrivate", k_rsa_raw_max, 0x16},
                                     {"RSAEncrypt", k_rsa_cipher_max, 0x18},
                                     {"RSADecrypt", k_rsa_cipher_max, 0x1A}};
  const form& f = k_forms[static_cast<std::size_t>(operation)];
  auto command = std::make_unique<apdu_command>(CASE_4E, 0xC0, f.ins, selector, 0, f.name);
  memory::wiped_bytes data = slot_data(application, container, input.size());
  append(data, input);
  command->set_data(data);
  return with_answer(std::move(command), answer_shape::at_most(f.answer_max));
}

// Unlike rsa_sign_data, this is a case 4 command, so Le is set along with the expected answer, and
// the caller chooses the hash through P2.
command_ptr rsa_builder::rsa_sign_ex(std::uint8_t selector, std::uint8_t hash_code,
                                     std::uint16_t application, std::uint16_t container,
                                     std::span<const std::uint8_t> data) const {
  auto command =
      std::make_unique<apdu_command>(CASE_4E, 0xC0, 0x1C, selector, hash_code, "RSASignEx");
  memory::wiped_bytes bytes = slot_data(application, container, data.size());
  append(bytes, data);
  command->set_data(bytes);
  return with_answer(std::move(command), answer_shape::at_most(k_rsa_signature_max));
}

// Only the data has a length in front, the 4 bytes counted below; the signature is whatever
// remains, so it must come last.
command_ptr rsa_builder::rsa_verify_ex(std::uint8_t selector, std::uint8_t hash_code,
                                       std::uint16_t application, std::uint16_t container,
                                       std::span<const std::uint8_t> data,
                                       std::span<const std::uint8_t> signature) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0xC0, 0x1E, selector, hash_code, "RSAVerifyEx");
  memory::wiped_bytes bytes = slot_data(application, container, 4 + data.size() + signature.size());
  append_be32(bytes, static_cast<std::uint32_t>(data.size()));
  append(bytes, data);
  append(bytes, signature);
  command->set_data(bytes);
  return command;
}

// No slot is named: the two data bytes are the key size, 2048 being sent as 08 00. The longer
// time-out is needed for the same reason as in gen_rsa_key_pair.
command_ptr rsa_builder::gen_ext_rsa_key_pair(std::uint16_t bits) const {
  auto command =
      std::make_unique<apdu_command>(CASE_4E, 0xC0, 0x80, 0x01, 0x01, "GenExtRSAKeyPair");
  std::uint8_t data[2];
  crypto::put_be16(bits, data);
  command->set_data(data, sizeof data);
  command->set_timeout(k_rsa_keygen_timeout_ms);
  // The private fields of the blob; bytes past them are not used.
  return with_answer(std::move(command), {k_rsa_ext_private_size, k_rsa_signature_max});
}

// Being listed in k_repeatable as C0 82, this may be sent again after lost answers;
// gen_ext_rsa_key_pair may not, as a second run would make another key.
command_ptr rsa_builder::export_ext_rsa_pub_key() const {
  auto command =
      std::make_unique<apdu_command>(CASE_2E, 0xC0, 0x82, 0x01, 0x00, "ExportExtRSAPubKey");
  return with_answer(std::move(command), {k_rsa_ext_public_size, k_rsa_raw_max});
}

// The caller splits the key and calls this once per piece, in order, with `more` true for each
// piece but the last; the missing chaining mark is what ends the sequence.
command_ptr rsa_builder::import_ext_rsa_to_ram(std::span<const std::uint8_t> part,
                                               bool more) const {
  auto command =
      std::make_unique<apdu_command>(CASE_3E, 0xC0, 0x84, 0x01, 0x00, "ImportExtRsaKeyPairToRam");
  command->set_data(part);
  if (more) command->set_chain();
  return command;
}

// The input is the whole data field, without application, container or length; P1 is passed
// through from the caller.
command_ptr rsa_builder::rsa_operation(std::uint8_t p1, std::span<const std::uint8_t> input) const {
  auto command = std::make_unique<apdu_command>(CASE_4E, 0xC0, 0x86, p1, 0x00, "RSAOperation");
  command->set_data(input);
  return with_answer(std::move(command), answer_shape::at_most(k_rsa_raw_max));
}

// The instance is created on the first call and shared from then on. The builder methods are const
// and keep no state between commands, so callers need no order among them.
const rsa_builder& rsa_commands() {
  static const rsa_builder instance;
  return instance;
}

}  // namespace zq5::apdu

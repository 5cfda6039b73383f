// SPDX-License-Identifier: Apache-2.0
#include "apdu/builders.h"
#include "apdu/command_data.h"
#include "crypto/byte_order.h"

namespace zq5::apdu {
namespace {

// Builds the elliptic-curve commands: making and importing key pairs, signing, verifying,
// encrypting, decrypting, moving session keys and agreeing on keys. A method appends its fields to
// one buffer, wraps it with make, and, when an answer is due, declares its size through
// answers_exactly or answers_at_most. The order of the appends is the wire format, because the
// fields carry no tags. Numbers in the data are big-endian. Nothing is remembered between calls,
// so identifiers answered by one command reach a later one through the caller.
constexpr std::uint32_t k_key_pair_timeout_ms = 2000;

void append_be32(memory::wiped_bytes& data, std::uint32_t value) {
  std::uint8_t word[4];
  crypto::put_be32(value, word);
  append(data, word);
}

// Length (4) and the bytes.
void append_counted(memory::wiped_bytes& data, std::span<const std::uint8_t> bytes) {
  // The count covers the bytes alone, not itself: a 32-byte digest is sent as 00 00 00 20 and then
  // the digest. Empty input still sends four zero bytes.
  append_be32(data, static_cast<std::uint32_t>(bytes.size()));
  append(data, bytes);
}

// Opens the data with application and container, two bytes each. The argument more counts what the
// caller appends afterwards; the container's own 2 bytes are added here.
memory::wiped_bytes container_data(const container_address& at, std::size_t more) {
  memory::wiped_bytes data = application_data(at.application, 2 + more);
  append_be16(data, at.container);
  return data;
}

// Empty data leaves the command without a data field, which is what a case 2 command needs. The
// case code is not derived from the data, so the caller must pass one that matches.
command_ptr make(std::uint32_t case_code, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                 std::uint8_t p2, std::string_view name, const memory::wiped_bytes& data) {
  auto command = std::make_unique<apdu_command>(case_code, cla, ins, p1, p2, name);
  if (!data.empty()) command->set_data(data);
  return command;
}

// None of these commands carries an Le (Le 0: the token answers as long as the result is); the
// answer shape bounds what is accepted.
void answers_exactly(apdu_command& command, std::uint32_t length) {
  command.expect_answer(answer_shape::exactly(length));
}

void answers_at_most(apdu_command& command, std::uint32_t length) {
  command.expect_answer(answer_shape::at_most(length));
}

// Case 3: no Le, yet the token answers the signature.
command_ptr sign(std::uint8_t cla, std::uint8_t ins, std::uint8_t p2, std::string_view name,
                 const container_address& at, std::span<const std::uint8_t> digest) {
  memory::wiped_bytes data = container_data(at, 4 + digest.size());
  append_counted(data, digest);
  command_ptr command = make(CASE_3E, cla, ins, 0x02, p2, name, data);
  answers_exactly(*command, k_ecc_signature_answer);
  return command;
}

}  // namespace

command_ptr ecc_builder::gen_ecc_key_pair(const container_address& at, std::uint32_t bits) const {
  memory::wiped_bytes data = container_data(at, 4);
  // The key size travels as four bytes, so 256 is sent as 00 00 01 00.
  append_be32(data, bits);
  command_ptr command = make(CASE_4E, 0x80, 0x70, 0x00, 0x00, "GenECCKeyPair", data);
  answers_exactly(*command, k_ecc_key_answer);
  // Generating a key pair gets its own time limit, in milliseconds, in place of the command's
  // default.
  command->set_timeout(k_key_pair_timeout_ms);
  return command;
}

// The enveloped key follows the container address without a length in front, so it must already be
// in the token's layout.
command_ptr ecc_builder::import_ecc_key_pair(const container_address& at,
                                             std::span<const std::uint8_t> enveloped) const {
  memory::wiped_bytes data = container_data(at, enveloped.size());
  append(data, enveloped);
  return make(CASE_3E, 0x80, 0x72, 0x00, 0x00, "ImportECCKeyPair", data);
}

command_ptr ecc_builder::ecc_sign_data(const container_address& at,
                                       std::span<const std::uint8_t> digest) const {
  return sign(0x80, 0x74, 0x00, "ECCSignData", at, digest);
}

command_ptr ecc_builder::ecc_sign_data_ex(const container_address& at, std::uint8_t selector,
                                          std::span<const std::uint8_t> digest) const {
  return sign(0xC0, 0x2A, selector, "ECCSignDataEx", at, digest);
}

// The key comes from the caller, so no container is addressed. Just the middle field has a length
// in front; the public key and the signature must therefore have the exact sizes the token
// expects, or the fields after them shift.
command_ptr ecc_builder::ecc_verify(std::span<const std::uint8_t> public_key,
                                    std::span<const std::uint8_t> data_bytes,
                                    std::span<const std::uint8_t> signature) const {
  memory::wiped_bytes data;
  data.reserve(public_key.size() + 4 + data_bytes.size() + signature.size());
  append(data, public_key);
  append_counted(data, data_bytes);
  append(data, signature);
  return make(CASE_3E, 0x80, 0x76, 0x00, 0x00, "ECCVerify", data);
}

// The answer size follows from the input: a 32-byte plaintext gives 105 + 32 = 137 bytes. The
// public key goes first, without a length, and the plaintext is counted.
command_ptr ecc_builder::ext_ecc_encrypt(std::span<const std::uint8_t> public_key,
                                         std::span<const std::uint8_t> plaintext) const {
  memory::wiped_bytes data;
  data.reserve(public_key.size() + 4 + plaintext.size());
  append(data, public_key);
  append_counted(data, plaintext);
  command_ptr command = make(CASE_4E, 0x80, 0x7A, 0x00, 0x00, "ExECCEncrypt", data);
  // C1, C3 and CipherLen around a C2 as long as the plaintext.
  answers_exactly(*command, static_cast<std::uint32_t>(105 + plaintext.size()));
  return command;
}

// The size of the plaintext is not worked out here; the caller gives the largest answer it
// accepts. P1 is passed through unchanged.
command_ptr ecc_builder::ecc_pri_decrypt(const container_address& at, std::uint8_t p1,
                                         std::span<const std::uint8_t> cipher,
                                         std::uint32_t answer_max) const {
  memory::wiped_bytes data = container_data(at, 4 + cipher.size());
  append_counted(data, cipher);
  command_ptr command = make(CASE_4E, 0xC0, 0x28, p1, 0x00, "ECCPriDecrypt", data);
  answers_at_most(*command, answer_max);
  return command;
}

// Names an algorithm rather than an existing key; compare ecc_export_session_key_ex, which sends
// the identifier of a key already on the token.
command_ptr ecc_builder::ecc_export_session_key(const container_address& at,
                                                std::span<const std::uint8_t> public_key,
                                                std::uint32_t algorithm,
                                                std::uint32_t answer_max) const {
  memory::wiped_bytes data = container_data(at, public_key.size() + 4);
  append(data, public_key);
  append_be32(data, algorithm);
  command_ptr command = make(CASE_4E, 0x80, 0x78, 0x00, 0x00, "ECCExportSessionKey", data);
  answers_at_most(*command, answer_max);
  return command;
}

command_ptr ecc_builder::ecc_export_session_key_ex(const key_address& key,
                                                   std::span<const std::uint8_t> public_key,
                                                   std::uint32_t answer_max) const {
  memory::wiped_bytes data =
      container_data({key.application, key.container}, 2 + public_key.size());
  append_be16(data, key.key);
  append(data, public_key);
  command_ptr command = make(CASE_4E, 0x80, 0x80, 0x00, 0x00, "ECCExportSessionKeyEx", data);
  answers_at_most(*command, answer_max);
  return command;
}

// The selector goes into P1 here, whereas ecc_sign_data_ex sends its selector in P2.
command_ptr ecc_builder::import_ext_ecc_key_pair(const container_address& at, std::uint8_t selector,
                                                 std::span<const std::uint8_t> record) const {
  memory::wiped_bytes data = container_data(at, record.size());
  append(data, record);
  return make(CASE_3E, 0xC0, 0x2C, selector, 0x00, "ImportExtECCKeyPair", data);
}

command_ptr ecc_builder::gen_ext_sm2_key_pair() const {
  memory::wiped_bytes data;
  // The size takes two bytes here, 01 00, not the four used by gen_ecc_key_pair. No container
  // address comes before it.
  append_be16(data, 256);
  command_ptr command = make(CASE_4E, 0xC0, 0x80, 0x02, 0x01, "GenExtSM2KeyPair", data);
  answers_exactly(*command, k_ext_sm2_private_answer);
  command->set_timeout(k_key_pair_timeout_ms);
  return command;
}

command_ptr ecc_builder::export_ext_sm2_pub_key() const {
  // The empty braces give make no data, so the command goes out as a plain request for an answer.
  command_ptr command = make(CASE_2E, 0xC0, 0x82, 0x02, 0x00, "ExportExtSM2PubKey", {});
  answers_exactly(*command, k_ext_sm2_public_answer);
  return command;
}

// The record is the entire data field: no container is named, unlike in import_ext_ecc_key_pair.
command_ptr ecc_builder::import_ext_ecc_key_pair_to_ram(
    std::span<const std::uint8_t> record) const {
  memory::wiped_bytes data;
  append(data, record);
  return make(CASE_3E, 0xC0, 0x84, 0x02, 0x00, "ImportExtECCKeyPairToRam", data);
}

command_ptr ecc_builder::ecc_operation(std::uint8_t p1, std::span<const std::uint8_t> input,
                                       std::uint32_t answer_max) const {
  memory::wiped_bytes data;
  append_counted(data, input);
  command_ptr command = make(CASE_4E, 0xC0, 0x88, p1, 0x00, "ECCOperation", data);
  // P1 of 0 yields a signature of fixed size, and answer_max is then ignored. Other values of P1
  // have no size known here, so the caller's limit applies.
  if (p1 == 0)
    answers_exactly(*command, k_ecc_signature_answer);
  else
    answers_at_most(*command, answer_max);
  return command;
}

command_ptr ecc_builder::generate_agreement_data(const container_address& at,
                                                 std::uint32_t algorithm,
                                                 std::span<const std::uint8_t> id) const {
  // The 8 is the algorithm (4) and the length in front of the identity (4).
  memory::wiped_bytes data = container_data(at, 8 + id.size());
  append_be32(data, algorithm);
  append_counted(data, id);
  command_ptr command = make(CASE_4E, 0x80, 0x82, 0x00, 0x00, "GenerateAgreementDataWithECC", data);
  // The answer holds a public key and an agreement identifier, so its size is the sum of both.
  answers_exactly(*command, k_ecc_public_answer + k_agreement_id_size);
  return command;
}

command_ptr ecc_builder::generate_agreement_data_and_key(
    const container_address& at, std::uint32_t algorithm, std::span<const std::uint8_t> sponsor_key,
    std::span<const std::uint8_t> sponsor_temporary, std::span<const std::uint8_t> sponsor_id,
    std::span<const std::uint8_t> id) const {
  // The first 4 is the algorithm and the 8 is the two lengths in front of the identities. The
  // sponsor's two keys go without lengths.
  memory::wiped_bytes data = container_data(
      at, 4 + sponsor_key.size() + sponsor_temporary.size() + 8 + sponsor_id.size() + id.size());
  append_be32(data, algorithm);
  append(data, sponsor_key);
  append(data, sponsor_temporary);
  // The sponsor's identity comes before the caller's own. Swapping the two would still give a
  // well-formed command, so the order has to be kept by hand.
  append_counted(data, sponsor_id);
  append_counted(data, id);
  command_ptr command =
      make(CASE_4E, 0x80, 0x84, 0x00, 0x00, "GenerateAgreementDataAndKeyWithECC", data);
  answers_exactly(*command, k_ecc_public_answer + k_agreement_id_size);
  command->set_timeout(k_key_pair_timeout_ms);
  return command;
}

// Completes an agreement: the 32-bit agreement value ties this command to the earlier step that
// produced it, and must be passed on unchanged.
command_ptr ecc_builder::generate_key_with_ecc(const container_address& at, std::uint32_t agreement,
                                               std::span<const std::uint8_t> public_key,
                                               std::span<const std::uint8_t> temporary,
                                               std::span<const std::uint8_t> id) const {
  memory::wiped_bytes data =
      container_data(at, 4 + public_key.size() + temporary.size() + 4 + id.size());
  append_be32(data, agreement);
  append(data, public_key);
  append(data, temporary);
  append_counted(data, id);
  command_ptr command = make(CASE_4E, 0x80, 0x86, 0x00, 0x00, "GenerateKeyWithECC", data);
  answers_exactly(*command, k_agreement_id_size);
  return command;
}

command_ptr ecc_builder::export_public_key(const container_address& at, bool sign_key) const {
  memory::wiped_bytes data = container_data(at, 0);
  // P1 chooses between the container's key pairs: 0x01 for signing, 0x00 for the other.
  command_ptr command =
      make(CASE_4E, 0x80, 0x88, sign_key ? 0x01 : 0x00, 0x00, "ExportPublicKey", data);
  answers_at_most(*command, k_public_key_answer_max);
  return command;
}

// Brings a wrapped session key into the container. The data is the address, the algorithm and the
// counted wrapped key, so 100 wrapped bytes make 4 + 4 + 4 + 100 = 112.
command_ptr ecc_builder::import_session_key(const container_address& at, std::uint8_t p1,
                                            std::uint32_t algorithm,
                                            std::span<const std::uint8_t> wrapped) const {
  memory::wiped_bytes data = container_data(at, 8 + wrapped.size());
  append_be32(data, algorithm);
  append_counted(data, wrapped);
  command_ptr command = make(CASE_4E, 0x80, 0xA0, p1, 0x00, "ImportSessionKey", data);
  // The key identifier, nothing else: without it there is no key to hand out.
  answers_exactly(*command, k_key_id_size);
  return command;
}

const ecc_builder& ecc_commands() {
  static const ecc_builder instance;
  return instance;
}

}  // namespace zq5::apdu

// SPDX-License-Identifier: Apache-2.0
#include "skf/sm2.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "frame/output_buffer.h"
#include "memory/wiping_allocator.h"
#include "skf/blob_formats.h"
#include "skf/container.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// The three signing functions accept exactly this many bytes. They never hash, so the caller must
// pass a finished digest.
constexpr ULONG k_digest_length = 32;
constexpr std::uint32_t k_sm2_bits = 256;
// The ciphertext answers of the session key exports are read from buffers of these sizes; an
// answer within them but with a C2 above 64 bytes still names the key it created, so that the
// key can be destroyed again.
constexpr std::uint32_t k_export_answer_max = 231;
// Two bytes less than the limit above. The export by handle answers with the ciphertext alone,
// while the other export is followed by a key id that is read as 16 bits.
constexpr std::uint32_t k_export_by_handle_answer_max = 229;

// Gives null both for an unknown handle and for a known device that is not connected. Callers
// report the two cases alike, as invalid_param.
frame::device_connection* connected(const void* handle) {
  frame::device_connection* connection = frame::find_connection(handle);
  return connection != nullptr && connection->connected ? connection : nullptr;
}

// Narrows both ids to the 16 bits the command address holds. Application and container are
// dereferenced unchecked, so call this only with a path that has already been resolved.
apdu::container_address address_of(const frame::handle_path& path) {
  return {static_cast<std::uint16_t>(path.application->id),
          static_cast<std::uint16_t>(path.container->id)};
}

// Whether an answer is exactly the wire form of 1 to `limit` ciphertext bytes, nothing before or
// after it.
bool exact_cipher(std::span<const std::uint8_t> answer, std::size_t limit) {
  // Must come before the length is read: the field occupies bytes 101 to 104, and a shorter answer
  // would be read past its end.
  if (answer.size() < ecc_cipher_wire_header) return false;
  const std::uint32_t length = crypto::get_be32(answer.data() + 101);
  // The length is bounded by the limit before it is added to the header size. With a limit of 64,
  // a length field of 32 needs exactly header + 32 bytes; one byte more or less is refused, and so
  // are lengths of 0 and 65.
  return length != 0 && length <= limit && answer.size() == ecc_cipher_wire_header + length;
}

// A ciphertext answer into the caller's blob; anything but the exact form leaves it as it was.
result read_cipher(std::span<const std::uint8_t> answer, ECCCIPHERBLOB* cipher, std::size_t limit) {
  // The form is tested first, so the conversion only ever sees an answer whose length field agrees
  // with its real size. Either refusal becomes bad_answer.
  if (!exact_cipher(answer, limit) || ecc_cipher_from_wire(answer, cipher, limit) != blob_ok)
    return result::fail(failure::bad_answer);
  return result::success();
}

// A session key the token created in the container: its handle, or, when there is no handle to
// give, the token's key destroyed again so that nothing is left behind.
result adopt_key(const frame::handle_path& path, std::uint32_t id, std::uint32_t algorithm,
                 HANDLE* key) {
  auto object = std::make_unique<frame::gm_sc_key>(id, algorithm);
  *key = frame::handle_of(*object);
  path.container->keys.append(object.release());
  return result::success();
}

// Used when the token has already created a key but its answer cannot be passed on. Without it the
// key would stay on the token with no handle on the host naming it.
void discard_key(const frame::handle_path& path, std::uint32_t id) {
  apdu::command_ptr command =
      apdu::cipher_commands().destroy_session_key(path.application->id, path.container->id, id);
  // The status is dropped on purpose: the caller is already returning bad_answer, and a failed
  // clean-up must not replace that first error.
  static_cast<void>(apdu::run_command(*path.connection, *command));
}

// Shared end of the three signing functions, called only after the command succeeded. Decoding
// goes into a local blob, so a malformed answer leaves the caller's signature untouched.
result sign_answer(const apdu::apdu_command& command, ECCSIGNATUREBLOB* signature) {
  // Both r and s are written whole: the caller's bytes never stay in their leading halves.
  ECCSIGNATUREBLOB out{};
  if (ecc_signature_from_wire(command.response_data(), out) != blob_ok)
    return result::fail(failure::bad_answer);
  *signature = out;
  return result::success();
}

// An absent id is allowed: null with length 0 passes, null with length 5 does not. The maximum
// itself is still accepted.
bool has_id(const BYTE* id, ULONG length) {
  return (id != nullptr || length == 0) && length <= sm2_max_id_length;
}

// Length 0 gives an empty span whatever the pointer is. For any other length the pointer must be
// valid, which has_id has to establish first.
std::span<const std::uint8_t> id_span(const BYTE* id, ULONG length) {
  return length == 0 ? std::span<const std::uint8_t>() : std::span(id, length);
}

// Translates the caller's algorithm into the token's value and refuses what is not a token cipher.
// The output is written even on failure, so it may be used only after a success.
result session_algorithm(ULONG algorithm, std::uint32_t& out) {
  out = to_token_alg(algorithm);
  return is_token_cipher_alg(out) ? result::success() : result::fail(failure::invalid_param);
}

}  // namespace

// The private half never reaches the host here: the answer is decoded as a public key only, and
// the caller's blob is written once that decoding has succeeded.
result gen_ecc_key_pair(HCONTAINER container, ULONG algorithm, ECCPUBLICKEYBLOB* blob) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  // Two algorithm values are accepted, but neither is sent. The command carries the fixed 256-bit
  // size in both cases.
  if (blob == nullptr || (algorithm != SGD_SM2 && algorithm != SGD_SM2_1))
    return result::fail(failure::invalid_param);
  apdu::command_ptr command = apdu::ecc_commands().gen_ecc_key_pair(address_of(path), k_sm2_bits);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  ECCPUBLICKEYBLOB out{};
  if (ecc_keygen_from_wire(command->response_data(), out) != blob_ok)
    return result::fail(failure::bad_answer);
  *blob = out;
  return result::success();
}

result import_ecc_key_pair(HCONTAINER container, const ENVELOPEDKEYBLOB* blob) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (blob == nullptr) return result::fail(failure::invalid_param);
  // The wrapped key travels inside the command; a longer one would be announced without its
  // bytes.
  if (blob->ECCCipherBlob.CipherLen == 0 ||
      blob->ECCCipherBlob.CipherLen > enveloped_key_max_cipher) {
    return result::fail(failure::data_length);
  }
  wire_bytes wire;
  enveloped_key_to_wire(*blob, wire);
  apdu::command_ptr command = apdu::ecc_commands().import_ecc_key_pair(address_of(path), wire);
  // The host's wire copy is cleared as soon as the command is built, before it is sent. This order
  // relies on the command holding its own bytes; a builder that only kept a reference would send
  // zeros.
  std::fill(wire.begin(), wire.end(), std::uint8_t{0});
  return apdu::run_command(*path.connection, *command);
}

result ecc_sign_data(HCONTAINER container, const BYTE* digest, ULONG length,
                     ECCSIGNATUREBLOB* signature) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (digest == nullptr || signature == nullptr) return result::fail(failure::invalid_param);
  // A wrong digest length is reported as modulus_length here, whereas ecc_sign_data_ex and
  // ext_ecc_sign report data_length. Merging the checks would change what callers see.
  if (length != k_digest_length) return result::fail(failure::modulus_length);
  apdu::command_ptr command =
      apdu::ecc_commands().ecc_sign_data(address_of(path), std::span(digest, length));
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  return sign_answer(*command, signature);
}

result ecc_sign_data_ex(HCONTAINER container, ULONG selector, const BYTE* digest, ULONG length,
                        ECCSIGNATUREBLOB* signature) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (digest == nullptr || signature == nullptr) return result::fail(failure::invalid_param);
  if (length != k_digest_length) return result::fail(failure::data_length);
  apdu::command_ptr command = apdu::ecc_commands().ecc_sign_data_ex(
      address_of(path), static_cast<std::uint8_t>(selector), std::span(digest, length));
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  return sign_answer(*command, signature);
}

// The verdict is the result of the command itself: no answer is decoded, so a signature the token
// rejects arrives as a failed run_command. Works on a device handle with a public key from the
// caller and needs no container.
result ecc_verify(DEVHANDLE device, const ECCPUBLICKEYBLOB* key, const BYTE* data, ULONG length,
                  const ECCSIGNATUREBLOB* signature) {
  frame::device_connection* connection = connected(device);
  if (connection == nullptr || key == nullptr || data == nullptr || signature == nullptr)
    return result::fail(failure::invalid_param);
  const auto public_key = ecc_public_to_wire(*key);
  const auto wire_signature = ecc_signature_to_wire(*signature);
  apdu::command_ptr command =
      apdu::ecc_commands().ecc_verify(public_key, std::span(data, length), wire_signature);
  return apdu::run_command(*connection, *command);
}

result ext_ecc_encrypt(DEVHANDLE device, const ECCPUBLICKEYBLOB* key, const BYTE* plaintext,
                       ULONG length, ECCCIPHERBLOB* cipher) {
  frame::device_connection* connection = connected(device);
  if (connection == nullptr || key == nullptr || plaintext == nullptr || cipher == nullptr)
    return result::fail(failure::invalid_param);
  // SM2 has no ciphertext of nothing, and a C2 beyond the limit would come back without its
  // bytes: both are refused before anything is sent.
  if (length == 0 || length > k_ecc_encrypt_max) return result::fail(failure::data_length);
  const auto public_key = ecc_public_to_wire(*key);
  apdu::command_ptr command =
      apdu::ecc_commands().ext_ecc_encrypt(public_key, std::span(plaintext, length));
  if (const result sent = apdu::run_command(*connection, *command); !sent) return sent;
  // A view into the command's response, so the command must outlive every use of it below.
  const auto answer = command->response_data();
  // C2 is exactly as long as the plaintext.
  if (answer.size() < ecc_cipher_wire_header || crypto::get_be32(answer.data() + 101) != length)
    return result::fail(failure::bad_answer);
  std::memset(cipher, 0, offsetof(ECCCIPHERBLOB, Cipher));
  // Passing the plaintext length as the limit, after the test for equality above, leaves one
  // acceptable size. For 100 bytes of plaintext, the length field must say 100 and the answer must
  // be the header plus 100 bytes.
  return read_cipher(answer, cipher, length);
}

// One body for several decryption commands, told apart by p1. answer_max bounds both the C2
// accepted and the plaintext expected back, since the two have the same length.
result ecc_decrypt(HCONTAINER container, std::uint8_t p1, ULONG answer_max,
                   const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* length) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (cipher == nullptr || length == nullptr) return result::fail(failure::invalid_param);
  if (cipher->CipherLen == 0 || cipher->CipherLen > answer_max)
    return result::fail(failure::data_length);
  // The plaintext is as long as C2: a length query or a short buffer needs no command.
  if (out == nullptr || *length < cipher->CipherLen) {
    // For a C2 of 32 bytes, a null out yields success with *length set to 32. A buffer of 16
    // yields buffer_too_small, also with 32, so the caller can retry with the right size.
    const ULONG needed = cipher->CipherLen;
    const bool query = out == nullptr;
    *length = needed;
    return query ? result::success() : result::fail(failure::buffer_too_small);
  }
  wire_bytes wire;
  if (ecc_cipher_to_wire(*cipher, wire, answer_max) != blob_ok)
    return result::fail(failure::data_length);
  apdu::command_ptr command =
      apdu::ecc_commands().ecc_pri_decrypt(address_of(path), p1, wire, answer_max);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  // The capacity check above was made against CipherLen, so only an answer of exactly that size is
  // let through to the caller's buffer.
  if (command->response_data().size() != cipher->CipherLen)
    return result::fail(failure::bad_answer);
  // *length still holds the caller's capacity at this point, because the branch that overwrites it
  // has returned.
  return frame::deliver(command->response_data(), out, length);
}

// The token creates a session key in the container and returns it encrypted under the given public
// key, followed by the id of the new key. The caller gets the ciphertext and a handle; the plain
// key does not pass through this function.
result ecc_export_session_key(HCONTAINER container, ULONG algorithm, const ECCPUBLICKEYBLOB* key,
                              ECCCIPHERBLOB* cipher, HANDLE* session_key) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (key == nullptr || cipher == nullptr || session_key == nullptr)
    return result::fail(failure::invalid_param);
  std::uint32_t token_alg = 0;
  if (const result ok = session_algorithm(algorithm, token_alg); !ok) return ok;
  const auto public_key = ecc_public_to_wire(*key);
  apdu::command_ptr command = apdu::ecc_commands().ecc_export_session_key(
      address_of(path), public_key, token_alg, k_export_answer_max);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  const auto answer = command->response_data();
  if (answer.size() < apdu::k_key_id_size) return result::fail(failure::bad_answer);
  // The id sits at the end, so its position follows from the answer's size and not from the
  // ciphertext's own length field. That is what lets the id be found even when the ciphertext is
  // then refused.
  const std::size_t cipher_part = answer.size() - apdu::k_key_id_size;
  const std::uint32_t id = crypto::get_be16(answer.data() + cipher_part);
  // The key exists on the token now: an answer that cannot be handed out takes it away again.
  if (const result read =
          read_cipher(answer.first(cipher_part), cipher, k_ecc_session_key_cipher_max);
      !read) {
    // The id was read before the ciphertext was checked, so the key can still be named here. The
    // handle output has not been written on this path.
    discard_key(path, id);
    return read;
  }
  return adopt_key(path, id, token_alg, session_key);
}

// Exports a session key that already has a handle. It creates nothing on the token, so a refused
// answer needs no clean-up and the key stays usable.
result ecc_export_session_key_by_handle(HANDLE session_key, const ECCPUBLICKEYBLOB* key,
                                        ECCCIPHERBLOB* cipher) {
  const frame::handle_path path = frame::registry().find_gm_handle(session_key);
  // The kind must be confirmed before the cast to gm_sc_key below, since the registry also returns
  // objects through their common base. An unknown handle shows up as a null object.
  if (path.object == nullptr || path.container == nullptr ||
      path.object->handle_kind() != frame::gm_handle::session_key) {
    return result::fail(failure::invalid_handle);
  }
  if (key == nullptr || cipher == nullptr) return result::fail(failure::invalid_param);
  const auto& object = static_cast<const frame::gm_sc_key&>(*path.object);
  const auto public_key = ecc_public_to_wire(*key);
  apdu::command_ptr command = apdu::ecc_commands().ecc_export_session_key_ex(
      {static_cast<std::uint16_t>(path.application->id),
       static_cast<std::uint16_t>(path.container->id), static_cast<std::uint16_t>(object.key_id)},
      public_key, k_export_by_handle_answer_max);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  return read_cipher(command->response_data(), cipher, k_ecc_session_key_cipher_max);
}

result import_ext_ecc_key_pair(HCONTAINER container, ULONG selector,
                               const ECCPUBLICKEYBLOB* public_key,
                               const ECCPRIVATEKEYBLOB* private_key) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (public_key == nullptr || private_key == nullptr) return result::fail(failure::invalid_param);
  // This record holds the private key unwrapped, unlike the enveloped import. It is therefore
  // cleared right after the command is built and before sending, so that no return path leaves it
  // in this buffer.
  auto record = ecc_ext_key_pair_to_wire(*public_key, *private_key);
  apdu::command_ptr command = apdu::ecc_commands().import_ext_ecc_key_pair(
      address_of(path), static_cast<std::uint8_t>(selector), record);
  std::fill(record.begin(), record.end(), std::uint8_t{0});
  return apdu::run_command(*path.connection, *command);
}

// Takes two commands in a fixed order: generation answers with the private key, and the export
// that follows answers with the public key of that pair. If the second command fails, neither
// output blob is written.
result gen_ext_ecc_key_pair(DEVHANDLE device, ECCPUBLICKEYBLOB* public_key,
                            ECCPRIVATEKEYBLOB* private_key) {
  frame::device_connection* connection = connected(device);
  if (connection == nullptr || public_key == nullptr || private_key == nullptr)
    return result::fail(failure::invalid_param);
  apdu::command_ptr generate = apdu::ecc_commands().gen_ext_sm2_key_pair();
  if (const result sent = apdu::run_command(*connection, *generate); !sent) return sent;
  apdu::command_ptr exported = apdu::ecc_commands().export_ext_sm2_pub_key();
  if (const result sent = apdu::run_command(*connection, *exported); !sent) return sent;
  ECCPRIVATEKEYBLOB private_out{};
  ECCPUBLICKEYBLOB public_out{};
  // Both halves are decoded before either is handed out, so the caller gets a matching pair or
  // nothing.
  if (ecc_ext_private_from_wire(generate->response_data(), private_out) != blob_ok ||
      ecc_ext_public_from_wire(exported->response_data(), public_out) != blob_ok) {
    return result::fail(failure::bad_answer);
  }
  *private_key = private_out;
  *public_key = public_out;
  std::memset(&private_out, 0, sizeof(private_out));
  return result::success();
}

namespace {

// The private key into the token's working memory, for the "ECCOperation" that follows.
result load_ram_key(frame::device_connection& connection, const ECCPRIVATEKEYBLOB& key) {
  // The record is a second copy of the caller's private key. It is cleared before sending,
  // whatever the token answers.
  auto record = ecc_ram_key_record(key);
  apdu::command_ptr command = apdu::ecc_commands().import_ext_ecc_key_pair_to_ram(record);
  std::fill(record.begin(), record.end(), std::uint8_t{0});
  // Callers must stop on a failure here: the operation that follows carries no key of its own and
  // depends on the one loaded by this command.
  return apdu::run_command(connection, *command);
}

}  // namespace

// Signs with a private key supplied by the caller in two commands: the key is loaded into the
// token's working memory, then the operation runs on the digest. Nothing should be sent on this
// connection between the two.
result ext_ecc_sign(DEVHANDLE device, const ECCPRIVATEKEYBLOB* key, const BYTE* digest,
                    ULONG length, ECCSIGNATUREBLOB* signature) {
  frame::device_connection* connection = connected(device);
  if (connection == nullptr || key == nullptr || digest == nullptr || signature == nullptr)
    return result::fail(failure::invalid_param);
  // Checked before the key goes to the token: a call that cannot sign leaves no key there.
  if (length != k_digest_length) return result::fail(failure::data_length);
  if (const result loaded = load_ram_key(*connection, *key); !loaded) return loaded;
  // The first argument selects the operation: 0 with a digest signs, and 1 with a ciphertext, as
  // in ext_ecc_decrypt, decrypts.
  apdu::command_ptr command = apdu::ecc_commands().ecc_operation(0, std::span(digest, length),
                                                                 apdu::k_ecc_signature_answer);
  if (const result sent = apdu::run_command(*connection, *command); !sent) return sent;
  return sign_answer(*command, signature);
}

result ext_ecc_decrypt(DEVHANDLE device, const ECCPRIVATEKEYBLOB* key, const ECCCIPHERBLOB* cipher,
                       BYTE* out, ULONG* length) {
  frame::device_connection* connection = connected(device);
  if (connection == nullptr || key == nullptr || cipher == nullptr || length == nullptr)
    return result::fail(failure::invalid_param);
  if (cipher->CipherLen == 0 || cipher->CipherLen > k_prv_key_decrypt_max)
    return result::fail(failure::data_length);
  // Answered before the key is loaded, so a length query or a short buffer never sends the private
  // key to the token.
  if (out == nullptr || *length < cipher->CipherLen) {
    const bool query = out == nullptr;
    *length = cipher->CipherLen;
    return query ? result::success() : result::fail(failure::buffer_too_small);
  }
  wire_bytes wire;
  // The conversion also precedes load_ram_key, so a ciphertext that cannot be put in wire form is
  // refused while the key is still only on the host.
  if (ecc_cipher_to_wire(*cipher, wire, k_prv_key_decrypt_max) != blob_ok)
    return result::fail(failure::data_length);
  if (const result loaded = load_ram_key(*connection, *key); !loaded) return loaded;
  apdu::command_ptr command = apdu::ecc_commands().ecc_operation(1, wire, k_prv_key_decrypt_max);
  if (const result sent = apdu::run_command(*connection, *command); !sent) return sent;
  if (command->response_data().size() != cipher->CipherLen)
    return result::fail(failure::bad_answer);
  return frame::deliver(command->response_data(), out, length);
}

// First step for the side that opens the key agreement. The token makes a temporary key pair,
// whose public half goes to the caller for the peer, and the returned handle stands for the
// token's pending state until generate_key_with_ecc completes it.
result generate_agreement_data(HCONTAINER container, ULONG algorithm, ECCPUBLICKEYBLOB* temporary,
                               const BYTE* id, ULONG id_length, HANDLE* agreement) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (temporary == nullptr || agreement == nullptr || !has_id(id, id_length))
    return result::fail(failure::invalid_param);
  std::uint32_t token_alg = 0;
  if (const result ok = session_algorithm(algorithm, token_alg); !ok) return ok;
  apdu::command_ptr command = apdu::ecc_commands().generate_agreement_data(
      address_of(path), token_alg, id_span(id, id_length));
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  const auto answer = command->response_data();
  ECCPUBLICKEYBLOB out{};
  if (ecc_public_from_wire(answer.first(apdu::k_ecc_public_answer), out) != blob_ok)
    return result::fail(failure::bad_answer);
  *temporary = out;
  // The id follows the public key in the answer as a 32-bit value. The algorithm is stored with
  // the handle because generate_key_with_ecc takes no algorithm argument and reads it from there.
  return adopt_key(path, crypto::get_be32(answer.data() + apdu::k_ecc_public_answer), token_alg,
                   agreement);
}

// The answering side of the agreement in a single step: it already has the sponsor's public and
// temporary keys, so the token returns its own temporary public key together with the finished
// session key.
result generate_agreement_data_and_key(HCONTAINER container, ULONG algorithm,
                                       const ECCPUBLICKEYBLOB* sponsor_key,
                                       const ECCPUBLICKEYBLOB* sponsor_temporary,
                                       ECCPUBLICKEYBLOB* temporary, const BYTE* id, ULONG id_length,
                                       const BYTE* sponsor_id, ULONG sponsor_id_length,
                                       HANDLE* session_key) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (sponsor_key == nullptr || sponsor_temporary == nullptr || temporary == nullptr ||
      session_key == nullptr || !has_id(id, id_length) || !has_id(sponsor_id, sponsor_id_length)) {
    return result::fail(failure::invalid_param);
  }
  std::uint32_t token_alg = 0;
  if (const result ok = session_algorithm(algorithm, token_alg); !ok) return ok;
  const auto sponsor_wire = ecc_public_to_wire(*sponsor_key);
  const auto sponsor_temporary_wire = ecc_public_to_wire(*sponsor_temporary);
  // The sponsor's id goes before the caller's own id, the reverse of this function's parameter
  // order. Both are plain byte spans, so the compiler would not notice a swap.
  apdu::command_ptr command = apdu::ecc_commands().generate_agreement_data_and_key(
      address_of(path), token_alg, sponsor_wire, sponsor_temporary_wire,
      id_span(sponsor_id, sponsor_id_length), id_span(id, id_length));
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  const auto answer = command->response_data();
  ECCPUBLICKEYBLOB out{};
  // Read before the public key is decoded, so that a bad point can still be answered by destroying
  // the key the token has just made.
  const std::uint32_t key_id = crypto::get_be32(answer.data() + apdu::k_ecc_public_answer);
  if (ecc_public_from_wire(answer.first(apdu::k_ecc_public_answer), out) != blob_ok) {
    discard_key(path, key_id);
    return result::fail(failure::bad_answer);
  }
  *temporary = out;
  return adopt_key(path, key_id, token_alg, session_key);
}

// Last step for the side that called generate_agreement_data: the peer's public key, temporary key
// and id complete the agreement, and the token answers with the id of the resulting session key.
result generate_key_with_ecc(HANDLE agreement, const ECCPUBLICKEYBLOB* key,
                             const ECCPUBLICKEYBLOB* temporary, const BYTE* id, ULONG id_length,
                             HANDLE* session_key) {
  const frame::handle_path path = frame::registry().find_gm_handle(agreement);
  // adopt_key registers an agreement as a gm_sc_key, just like a session key, which is why
  // session_key is the kind expected here. The check also makes the cast below valid.
  if (path.object == nullptr || path.container == nullptr ||
      path.object->handle_kind() != frame::gm_handle::session_key) {
    return result::fail(failure::invalid_handle);
  }
  if (key == nullptr || temporary == nullptr || session_key == nullptr || !has_id(id, id_length))
    return result::fail(failure::invalid_param);
  const auto& object = static_cast<const frame::gm_sc_key&>(*path.object);
  const auto key_wire = ecc_public_to_wire(*key);
  const auto temporary_wire = ecc_public_to_wire(*temporary);
  apdu::command_ptr command = apdu::ecc_commands().generate_key_with_ecc(
      address_of(path), object.key_id, key_wire, temporary_wire, id_span(id, id_length));
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  // The session key inherits the algorithm chosen when the agreement was started. It gets an
  // object and a handle of its own, separate from the agreement's.
  return adopt_key(path, crypto::get_be32(command->response_data().data()), object.algorithm,
                   session_key);
}

}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
#include "skf/session_key_import.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "skf/blob_formats.h"
#include "skf/container.h"
#include "skf/session_key.h"
#include "skf/sm2.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// Brings wrapped session keys into a container, choosing the route by the container's type.
// import_session_key reads that type and either hands the bytes on to import_session_key_ex, where
// the token unwraps them, or decrypts an SM2 ciphertext with ecc_decrypt and passes the plaintext
// to import_plain_session_key. Whichever route is taken, the new key ends up in the container's
// key list, and the caller gets its address as the handle.
constexpr std::uint8_t k_type_rsa = 1;
constexpr std::uint8_t k_type_sm2 = 2;
// A ciphertext of this length is an SM4 key the token unwraps by itself.
constexpr ULONG k_token_unwrapped_length = 16;
// Bytes that come before the variable-length ciphertext in the blob.
constexpr std::size_t k_cipher_header = offsetof(ECCCIPHERBLOB, Cipher);

// The caller's bytes as an ECCCIPHERBLOB, when they hold all of it.
const ECCCIPHERBLOB* cipher_blob(const BYTE* wrapped, ULONG length) {
  // The header must be complete before CipherLen may be read from it.
  if (length < k_cipher_header) return nullptr;
  const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(wrapped);
  // The first check makes the subtraction safe from wrapping below zero. With CipherLen 16, the
  // caller must supply at least k_cipher_header + 16 bytes; extra bytes after the ciphertext are
  // accepted.
  if (blob->CipherLen == 0 || blob->CipherLen > k_wrapped_key_max ||
      length - k_cipher_header < blob->CipherLen) {
    return nullptr;
  }
  // The result points into the caller's bytes and is valid only as long as they are.
  return blob;
}

}  // namespace

result import_session_key_ex(HCONTAINER container, BYTE p1, ULONG algorithm, const BYTE* wrapped,
                             ULONG length, HANDLE* key) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (wrapped == nullptr || key == nullptr) return result::fail(failure::invalid_param);
  const std::uint32_t token_alg = to_token_alg(algorithm);
  container_info info;
  if (const result read = read_container_info(path, info); !read) return read;
  wire_bytes data;
  if (info.type == k_type_sm2) {
    const ECCCIPHERBLOB* blob = cipher_blob(wrapped, length);
    if (blob == nullptr) return result::fail(failure::data_length);
    if (ecc_cipher_to_wire(*blob, data, k_wrapped_key_max) != blob_ok)
      return result::fail(failure::data_length);
  } else {
    if (length == 0 || length > k_wrapped_key_max) return result::fail(failure::data_length);
    data.assign(wrapped, wrapped + length);
  }
  apdu::command_ptr command =
      apdu::ecc_commands().import_session_key({static_cast<std::uint16_t>(path.application->id),
                                               static_cast<std::uint16_t>(path.container->id)},
                                              p1, token_alg, data);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  auto object = std::make_unique<frame::gm_sc_key>(
      crypto::get_be16(command->response_data().data()), token_alg);
  *key = frame::handle_of(*object);
  path.container->keys.append(object.release());
  return result::success();
}

result import_session_key(HCONTAINER container, ULONG algorithm, const BYTE* wrapped, ULONG length,
                          HANDLE* key) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (wrapped == nullptr || key == nullptr) return result::fail(failure::invalid_param);
  container_info info;
  // Without the type there is no telling what the wrapped bytes are.
  if (const result read = read_container_info(path, info); !read) return read;
  // The RSA route passes on the caller's own handle and bytes, and import_session_key_ex resolves
  // and checks them again for itself.
  if (info.type == k_type_rsa)
    return import_session_key_ex(container, 0, algorithm, wrapped, length, key);
  // Any type other than RSA is read as an SM2 blob from here on. It is checked before CipherLen
  // picks the route.
  const ECCCIPHERBLOB* blob = cipher_blob(wrapped, length);
  if (blob == nullptr) return result::fail(failure::data_length);
  if (blob->CipherLen == k_token_unwrapped_length)
    return import_session_key_ex(container, 0, algorithm, wrapped, length, key);
  // plain_length goes in as the buffer's capacity and comes back as the plaintext's length.
  std::array<BYTE, k_ecc_prv_key_decrypt_max> plain{};
  ULONG plain_length = plain.size();
  const result decrypted =
      ecc_decrypt(container, 0, k_ecc_prv_key_decrypt_max, blob, plain.data(), &plain_length);
  // Starts as the decryption's result, so a failed decryption is what the caller gets. After a
  // good one, if the key length is 16, a 32-byte plaintext yields a key from its first 16 bytes
  // and a 12-byte one is refused.
  result imported = decrypted;
  if (decrypted) {
    // The key is the first bytes of the plaintext; a plaintext shorter than the key is no key.
    if (plain_length < cipher_key_length(to_token_alg(algorithm)))
      imported = result::fail(failure::data_length);
    else
      imported = import_plain_session_key(container, plain.data(), algorithm, key);
  }
  std::memset(plain.data(), 0, plain.size());
  return imported;
}

}  // namespace zq5::skf

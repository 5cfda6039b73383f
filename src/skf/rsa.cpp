// SPDX-License-Identifier: Apache-2.0
#include "skf/rsa.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "crypto/der_key.h"
#include "frame/handles.h"
#include "frame/output_buffer.h"
#include "memory/wiping_allocator.h"
#include "skf/blob_formats.h"
#include "skf/container.h"
#include "skf/handle_close.h"
#include "skf/session_key.h"
#include "skf/symmetric.h"

namespace zq5::skf {
namespace {

using apdu::rsa_builder;
using frame::failure;
using frame::result;

// Runs the token's RSA work: generating, importing, signing, verifying, encrypting and wrapping
// session keys, with key pairs held in a container or passed in by the caller. Most calls resolve
// a handle, check arguments, build one command and return its status or deliver its answer.
// Importing is the long path: import_rsa_key_pair picks a route from the algorithm and the data
// length, and the enveloped routes unwrap a session key, load it for a while, decrypt a DER key
// with it and hand the resulting blob to import_plain_rsa_key_pair. Operations on an outside
// private key take several commands whose order matters.
constexpr ULONG k_selector_signing = 1;
constexpr ULONG k_selector_exchange = 0;
constexpr ULONG k_alg_3des3_cbc = 0x80000242;
// Room for whatever one RSA decryption returns: a 2048-bit modulus is 256 bytes.
constexpr std::size_t k_session_key_max = 256;

// A resolved container, with its ids narrowed to the 16 bits the commands carry. The accessors
// follow the path's pointers, so they may be used only after resolve succeeded.
struct slot {
  frame::handle_path path;
  std::uint16_t application() const { return static_cast<std::uint16_t>(path.application->id); }
  std::uint16_t container() const { return static_cast<std::uint16_t>(path.container->id); }
};

result resolve(HCONTAINER container, slot& out) {
  return resolve_container(container, out.path);
}

// An unknown device is reported as an invalid parameter, not as an invalid handle as the key
// handles in this file are. On failure out is null.
result device_of(DEVHANDLE device, frame::device_connection*& out) {
  out = frame::find_connection(device);
  return out != nullptr ? result::success() : result::fail(failure::invalid_param);
}

bool supported_bits(ULONG bits) {
  return bits == 1024 || bits == 2048;
}

// Also the null check for callers that pass their blob on untested, such as verify_with and
// external_public.
result public_wire(const RSAPUBLICKEYBLOB* blob, bool always_convert, wire_bytes& out) {
  if (blob == nullptr) return result::fail(failure::invalid_param);
  return rsa_public_to_wire(*blob, always_convert, out) == blob_ok
             ? result::success()
             : result::fail(failure::invalid_param);
}

// Runs the command and hands its answer to the caller's buffer.
result run_and_deliver(const frame::device_connection& connection, apdu::apdu_command& command,
                       BYTE* out, ULONG* out_length) {
  // The caller's buffer is looked at only after the token has done the work. Where that order
  // would do harm, as when a key is created, the caller of this helper's steps must check the
  // length itself beforehand.
  if (const result sent = apdu::run_command(connection, command); !sent) return sent;
  return frame::deliver(command.response_data(), out, out_length);
}

// The public-key engine on an external key, the result to the caller's buffer: PKCS #1 v1.5
// encryption (`encrypt`) or the raw operation.
result external_public(const frame::device_connection& connection, const RSAPUBLICKEYBLOB* blob,
                       bool encrypt, std::span<const BYTE> input, BYTE* out, ULONG* out_length) {
  wire_bytes pub;
  if (const result wired = public_wire(blob, true, pub); !wired) return wired;
  apdu::command_ptr command = apdu::rsa_commands().ext_rsa_public(encrypt, pub, input);
  return run_and_deliver(connection, *command, out, out_length);
}

// The one path for all four operations on a container's key pair. needs_output decides what a null
// out means: with true it is refused before anything is sent, with false the command runs and
// frame::deliver receives the null. A null input is accepted only with length 0, and the selector
// is cut to one byte.
result slot_operation(HCONTAINER container, rsa_builder::slot_operation operation, ULONG selector,
                      const BYTE* input, ULONG length, BYTE* out, ULONG* out_length,
                      bool needs_output) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  if ((input == nullptr && length != 0) || out_length == nullptr ||
      (needs_output && out == nullptr))
    return result::fail(failure::invalid_param);
  apdu::command_ptr command =
      apdu::rsa_commands().rsa_slot(operation, static_cast<std::uint8_t>(selector), s.application(),
                                    s.container(), std::span(input, length));
  return run_and_deliver(*s.path.connection, *command, out, out_length);
}

// The session key of an enveloped import, closed on the token however the import ends.
class temporary_key {
 public:
  temporary_key() = default;
  // Not copyable, since two owners would close the same handle twice.
  temporary_key(const temporary_key&) = delete;
  temporary_key& operator=(const temporary_key&) = delete;
  ~temporary_key() {
    // The handle is still null when loading the key failed. A destructor has no way to report, so
    // the result is dropped; if the token refuses to destroy the key, close_handle leaves its
    // object in the container's list.
    if (handle_ != nullptr) (void)close_handle(handle_);
  }
  // To be filled once per object: a second handle written here would replace the first, which
  // would then not be closed.
  HANDLE* out() { return &handle_; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// The wrapped session key opened with the container's signing key pair.
result unwrap_session_key(HCONTAINER container, const BYTE* wrapped, ULONG wrapped_length,
                          memory::wiped_bytes& session) {
  if (wrapped == nullptr || wrapped_length == 0) return result::fail(failure::invalid_param);
  session.assign(k_session_key_max, 0);
  // Goes in as the buffer's capacity and comes back as the length of the opened key, to which the
  // buffer is then cut.
  ULONG length = k_session_key_max;
  if (const result opened =
          slot_operation(container, rsa_builder::slot_operation::decrypt, k_selector_signing,
                         wrapped, wrapped_length, session.data(), &length, true);
      !opened)
    return opened;
  session.resize(length);
  return result::success();
}

// A DER value ends where its outer length says; bytes behind it (a block's worth of zeros
// left by a decryption without padding) are not part of it.
std::size_t der_extent(std::span<const std::uint8_t> der) {
  // Anything that does not begin with a SEQUENCE tag is passed on whole, leaving the DER
  // conversion to reject it.
  if (der.size() < 2 || der[0] != 0x30) return der.size();
  std::size_t length = der[1];
  std::size_t header = 2;
  // A set top bit means the long form, where the low seven bits count the length bytes that
  // follow. For 30 82 04 A4 the count is 2, the length 0x04A4 = 1188 and the header 4 bytes, so
  // the value ends at 1192; in a 1200-byte buffer the last 8 bytes are left out.
  if ((length & 0x80) != 0) {
    const std::size_t count = length & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. Counts above 3 would announce
    // 16 MB or more, and a count running past the buffer cannot be read. In all three cases the
    // whole buffer counts as the value.
    if (count == 0 || count > 3 || der.size() < 2 + count) return der.size();
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | der[2 + i];
    header += count;
  }
  // A length that claims more than was decrypted is held to the buffer, so the conversion is not
  // told to read past it.
  return std::min(der.size(), header + length);
}

// One decryption of the key data under the temporary key, then its conversion: success only
// when both succeed and the result is an RSA private key.
result decrypt_der_key(HANDLE key, const BLOCKCIPHERPARAM& parameters, const BYTE* data,
                       ULONG data_length, RSAPRIVATEKEYBLOB& blob) {
  // Initialised on every call, so a second attempt with another padding starts a new decryption
  // instead of continuing the failed one.
  if (const result ready = decrypt_init(key, parameters); !ready) return ready;
  memory::wiped_bytes der(k_import_der_max, 0);
  // Capacity on the way in, decrypted length on the way out; the length found by der_extent can
  // only shorten it further.
  ULONG der_length = k_import_der_max;
  if (const result done = decrypt_by_commands(key, data, data_length, der.data(), &der_length);
      !done)
    return done;
  der.resize(der_length);
  const std::size_t extent = der_extent(der);
  // Data that is no DER RSA key is an error: nothing half-made reaches the token.
  if (crypto::der_to_rsa_private_blob(der.data(), extent, &blob) != 0)
    return result::fail(failure::failed);
  return result::success();
}

result import_3des_der(HCONTAINER container, const BYTE* wrapped, ULONG wrapped_length,
                       const BYTE* data, ULONG data_length) {
  memory::wiped_bytes session;
  if (const result opened = unwrap_session_key(container, wrapped, wrapped_length, session);
      !opened)
    return opened;
  // Three keys from two: the session key followed by its first 8 bytes, the first 24 taken.
  if (session.size() < 16) return result::fail(failure::failed);
  memory::wiped_bytes key_value(session.begin(), session.end());
  // A 16-byte session key K1 K2 becomes K1 K2 K1, 24 bytes. One of 24 bytes grows to 32 and is cut
  // back to itself, so three full keys pass unchanged. The bytes are copied from session because
  // growing key_value may move its storage and invalidate iterators into it.
  key_value.insert(key_value.end(), session.begin(), session.begin() + 8);
  key_value.resize(24);
  // Lives until the function returns, so the token's copy of the session key is closed after the
  // RSA pair has been loaded, or on whichever early return comes first.
  temporary_key key;
  if (const result loaded =
          import_plain_session_key(container, key_value.data(), k_alg_3des3_cbc, key.out());
      !loaded)
    return loaded;
  // This route has a fixed IV and makes a single, padded attempt; import_enveloped_der leaves
  // IVLen at 0 and may try twice.
  BLOCKCIPHERPARAM parameters{};
  std::copy(k_import_3des_iv.begin(), k_import_3des_iv.end(), parameters.IV);
  parameters.IVLen = k_import_3des_iv.size();
  parameters.PaddingType = 1;
  auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
  const result decrypted = decrypt_der_key(key.get(), parameters, data, data_length, *blob);
  // A failed decryption is returned as it is and no import command is sent.
  result loaded = decrypted ? import_plain_rsa_key_pair(container, blob.get()) : decrypted;
  // Reached whether or not the import worked, since the blob may hold private key material in
  // either case.
  memory::wipe(blob.get(), sizeof *blob);
  return loaded;
}

result import_enveloped_der(HCONTAINER container, ULONG symmetric_alg, const BYTE* wrapped,
                            ULONG wrapped_length, const BYTE* data, ULONG data_length) {
  memory::wiped_bytes session;
  if (const result opened = unwrap_session_key(container, wrapped, wrapped_length, session);
      !opened)
    return opened;
  // import_plain_session_key is given a pointer and no length, so a session key shorter than the
  // cipher needs has to be stopped here, before it is read past its end.
  if (session.size() < cipher_key_length(to_token_alg(symmetric_alg)))
    return result::fail(failure::failed);
  temporary_key key;
  if (const result loaded =
          import_plain_session_key(container, session.data(), symmetric_alg, key.out());
      !loaded)
    return loaded;
  auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
  // Padded first; when that gives no key (a failed decryption, or bytes that are no DER RSA
  // key) once more without padding. The second attempt's outcome is the result.
  BLOCKCIPHERPARAM parameters{};
  parameters.PaddingType = 1;
  // The first failure is not returned: it only leads to the second attempt, which uses the same
  // key on the token.
  result decrypted = decrypt_der_key(key.get(), parameters, data, data_length, *blob);
  if (!decrypted) {
    parameters.PaddingType = 0;
    decrypted = decrypt_der_key(key.get(), parameters, data, data_length, *blob);
  }
  result loaded = decrypted ? import_plain_rsa_key_pair(container, blob.get()) : decrypted;
  memory::wipe(blob.get(), sizeof *blob);
  return loaded;
}

// Hands the wrapped session key and the encrypted key data to the token as they came; the host
// decrypts nothing. The header command announces data_length, and the data follows it in a chain.
result import_token_form(HCONTAINER container, ULONG symmetric_alg, const BYTE* wrapped,
                         ULONG wrapped_length, const BYTE* data, ULONG data_length) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  // An absent wrapped key is let through with length 0 and becomes an empty span.
  if (wrapped == nullptr && wrapped_length != 0) return result::fail(failure::invalid_param);
  apdu::command_ptr header = apdu::rsa_commands().import_rsa_key_pair(
      s.application(), s.container(), to_token_alg(symmetric_alg),
      std::span(wrapped, wrapped_length), data_length);
  return apdu::run_chained(*s.path.connection, *header, std::span(data, data_length));
}

}  // namespace

result gen_rsa_key_pair(HCONTAINER container, ULONG bits, RSAPUBLICKEYBLOB* blob) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  if (!supported_bits(bits) || blob == nullptr) return result::fail(failure::invalid_param);
  apdu::command_ptr command = apdu::rsa_commands().gen_rsa_key_pair(
      s.application(), s.container(), static_cast<std::uint16_t>(bits));
  if (const result sent = apdu::run_command(*s.path.connection, *command); !sent) return sent;
  // Parsed into a local first, so the caller's blob stays as it was when the answer does not fit
  // the requested length.
  RSAPUBLICKEYBLOB made{};
  if (rsa_keygen_from_wire(command->response_data(), bits, made) != blob_ok)
    return result::fail(failure::bad_answer);
  *blob = made;
  return result::success();
}

// Also the last step of the DER routes. The pair goes in under the exchange selector, whereas the
// session key of an envelope is opened with the signing pair, so the two steps address different
// key pairs. The blob's bytes are sent exactly as they lie in memory.
result import_plain_rsa_key_pair(HCONTAINER container, const RSAPRIVATEKEYBLOB* blob) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  if (blob == nullptr) return result::fail(failure::invalid_param);
  apdu::command_ptr header = apdu::rsa_commands().import_ext_rsa_key_pair(
      s.application(), s.container(), static_cast<std::uint8_t>(k_selector_exchange));
  return apdu::run_chained(*s.path.connection, *header,
                           std::span(reinterpret_cast<const std::uint8_t*>(blob), sizeof *blob));
}

// The order of the tests matters: a plain blob is known by having neither algorithm nor wrapped
// key, then two codes go to the 3DES route, and only then does the data length decide between the
// token's own form and an enveloped DER key.
result import_rsa_key_pair(HCONTAINER container, ULONG symmetric_alg, const BYTE* wrapped,
                           ULONG wrapped_length, const BYTE* data, ULONG data_length) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  if (data == nullptr || data_length == 0) return result::fail(failure::invalid_param);
  if (symmetric_alg == 0 && wrapped == nullptr && wrapped_length == 0) {
    // The plain blob: all of it must be there.
    if (data_length < sizeof(RSAPRIVATEKEYBLOB)) return result::fail(failure::invalid_param);
    RSAPRIVATEKEYBLOB blob;
    // Copied because a byte pointer from the caller need not be aligned for the struct; the copy
    // is wiped after the import, whatever its result.
    std::memcpy(&blob, data, sizeof blob);
    const result loaded = import_plain_rsa_key_pair(container, &blob);
    memory::wipe(&blob, sizeof blob);
    return loaded;
  }
  if (symmetric_alg == 0x1002 || symmetric_alg == 0x2002)
    return import_3des_der(container, wrapped, wrapped_length, data, data_length);
  const std::uint32_t key_length = cipher_key_length(symmetric_alg);
  // The length of a blob padded to whole blocks, with a full extra block when it already fits
  // exactly. For a blob of 1164 bytes and a key length of 16 that is (72 + 1) * 16 = 1168. Data of
  // any other length is treated as DER.
  if (data_length == (sizeof(RSAPRIVATEKEYBLOB) / key_length + 1) * key_length)
    return import_token_form(container, symmetric_alg, wrapped, wrapped_length, data, data_length);
  return import_enveloped_der(container, symmetric_alg, wrapped, wrapped_length, data, data_length);
}

result rsa_sign_data(HCONTAINER container, const BYTE* data, ULONG length, BYTE* signature,
                     ULONG* signature_length) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  // A null signature is not refused here; it travels on to frame::deliver after the token has
  // signed.
  if (data == nullptr || signature_length == nullptr || length > k_sign_data_max)
    return result::fail(failure::invalid_param);
  apdu::command_ptr command =
      apdu::rsa_commands().rsa_sign_data(s.application(), s.container(), std::span(data, length));
  return run_and_deliver(*s.path.connection, *command, signature, signature_length);
}

namespace {

// Shared by both verifications with an outside key. The accepted signature lengths are the moduli
// of 1024 and 2048 bits in bytes, and the token's verdict comes back as the result of the command.
result verify_with(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob, std::uint8_t hash_code,
                   const BYTE* data, ULONG length, const BYTE* signature, ULONG signature_length) {
  frame::device_connection* connection = nullptr;
  if (const result found = device_of(device, connection); !found) return found;
  if (data == nullptr || signature == nullptr ||
      (signature_length != 128 && signature_length != 256))
    return result::fail(failure::invalid_param);
  wire_bytes pub;
  if (const result wired = public_wire(blob, false, pub); !wired) return wired;
  apdu::command_ptr command = apdu::rsa_commands().rsa_verify(
      hash_code, pub, std::span(data, length), std::span(signature, signature_length));
  return apdu::run_command(*connection, *command);
}

// The algorithm is checked before its code is cut to the one byte the commands take, so an unknown
// value cannot turn into a valid code by truncation.
result hash_code_of(ULONG hash_alg, std::uint8_t& out) {
  if (!is_digest_alg(hash_alg)) return result::fail(failure::invalid_param);
  out = static_cast<std::uint8_t>(token_hash_code(hash_alg));
  return result::success();
}

}  // namespace

result rsa_verify(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob, const BYTE* data, ULONG length,
                  const BYTE* signature, ULONG signature_length) {
  // There is no hash argument here: a fixed code stands where ext_rsa_verify puts that of the
  // caller's algorithm.
  return verify_with(device, blob, 0x80, data, length, signature, signature_length);
}

result ext_rsa_verify(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob, ULONG hash_alg,
                      const BYTE* data, ULONG length, const BYTE* signature,
                      ULONG signature_length) {
  std::uint8_t code = 0;
  // Runs before the device is looked up, so an unknown hash is the error reported when both are
  // wrong.
  if (const result known = hash_code_of(hash_alg, code); !known) return known;
  return verify_with(device, blob, code, data, length, signature, signature_length);
}

result rsa_export_session_key(HCONTAINER container, ULONG algorithm, const RSAPUBLICKEYBLOB* blob,
                              BYTE* out, ULONG* out_length, HANDLE* key) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  if (blob == nullptr || key == nullptr || out == nullptr || out_length == nullptr)
    return result::fail(failure::invalid_param);
  const std::uint32_t token_alg = to_token_alg(algorithm);
  if (!is_token_cipher_alg(token_alg) || !supported_bits(blob->BitLen))
    return result::fail(failure::invalid_param);
  // The buffer is judged before the token makes the key: a key whose wrapped value the caller
  // cannot receive must never exist.
  const ULONG needed = blob->BitLen / 8;
  // A 2048-bit key needs 256 bytes, a 1024-bit one 128. A null buffer was refused above, so
  // callers learn the length by passing one that is too short.
  if (*out_length < needed) {
    *out_length = needed;
    return result::fail(failure::buffer_too_small);
  }
  wire_bytes pub;
  if (const result wired = public_wire(blob, false, pub); !wired) return wired;
  apdu::command_ptr command =
      apdu::rsa_commands().rsa_export_session_key(s.application(), s.container(), token_alg, pub);
  if (const result sent = apdu::run_command(*s.path.connection, *command); !sent) return sent;
  // The answer shape holds it to the identifier and one modulus length.
  const std::span<const std::uint8_t> answer = command->response_data();
  // The answer starts with the new key's identifier, high byte first, and the wrapped key follows.
  // For a 2048-bit public key that is 2 + 256 bytes, of which the 256 fit the length checked
  // earlier.
  const std::uint32_t id = crypto::get_be16(answer.data());
  std::copy(answer.begin() + apdu::k_key_id_size, answer.end(), out);
  *out_length = static_cast<ULONG>(answer.size() - apdu::k_key_id_size);
  auto object = std::make_unique<frame::gm_sc_key>(id, token_alg);
  *key = frame::handle_of(*object);
  // From here the container's list holds the object, and closing the returned handle destroys the
  // key on the token and removes it.
  s.path.container->keys.append(object.release());
  return result::success();
}

// Wraps a session key that already exists, so no object is made and the handle stays as it was.
// That is also why the buffer may be judged after the command: a failed delivery leaves no unknown
// key behind.
result rsa_export_session_key_by_handle(HANDLE key, const RSAPUBLICKEYBLOB* blob, BYTE* out,
                                        ULONG* out_length) {
  if (key == nullptr) return result::fail(failure::invalid_handle);
  const frame::handle_path path = frame::registry().find_gm_handle(key);
  if (path.object == nullptr || path.object->handle_kind() != frame::gm_handle::session_key)
    return result::fail(failure::invalid_handle);
  if (out == nullptr || out_length == nullptr) return result::fail(failure::invalid_param);
  wire_bytes pub;
  if (const result wired = public_wire(blob, false, pub); !wired) return wired;
  const auto* object = static_cast<const frame::gm_sc_key*>(path.object);
  apdu::command_ptr command = apdu::rsa_commands().rsa_export_session_key_ex(
      {static_cast<std::uint16_t>(path.application->id),
       static_cast<std::uint16_t>(path.container->id), static_cast<std::uint16_t>(object->key_id)},
      pub);
  return run_and_deliver(*path.connection, *command, out, out_length);
}

result rsa_encrypt(HCONTAINER container, ULONG selector, const BYTE* input, ULONG length, BYTE* out,
                   ULONG* out_length) {
  // Passing false lets a null out through to frame::deliver, but only after the token has
  // encrypted the input.
  return slot_operation(container, rsa_builder::slot_operation::encrypt, selector, input, length,
                        out, out_length, false);
}

result rsa_decrypt(HCONTAINER container, ULONG selector, const BYTE* input, ULONG length, BYTE* out,
                   ULONG* out_length) {
  return slot_operation(container, rsa_builder::slot_operation::decrypt, selector, input, length,
                        out, out_length, false);
}

result rsa_public_operation(HCONTAINER container, ULONG selector, const BYTE* input, ULONG length,
                            BYTE* out, ULONG* out_length) {
  // Passing true refuses a null out before anything is sent, unlike encryption and decryption
  // above.
  return slot_operation(container, rsa_builder::slot_operation::raw_public, selector, input, length,
                        out, out_length, true);
}

result rsa_private_operation(HCONTAINER container, ULONG selector, const BYTE* input, ULONG length,
                             BYTE* out, ULONG* out_length) {
  return slot_operation(container, rsa_builder::slot_operation::raw_private, selector, input,
                        length, out, out_length, true);
}

result rsa_sign_ex(HCONTAINER container, ULONG selector, ULONG hash_alg, const BYTE* data,
                   ULONG length, BYTE* signature, ULONG* signature_length) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  // Has a limit of its own, separate from the one rsa_sign_data applies.
  if (data == nullptr || signature_length == nullptr || length > k_sign_ex_data_max)
    return result::fail(failure::invalid_param);
  std::uint8_t code = 0;
  if (const result known = hash_code_of(hash_alg, code); !known) return known;
  apdu::command_ptr command =
      apdu::rsa_commands().rsa_sign_ex(static_cast<std::uint8_t>(selector), code, s.application(),
                                       s.container(), std::span(data, length));
  return run_and_deliver(*s.path.connection, *command, signature, signature_length);
}

result rsa_verify_ex(HCONTAINER container, ULONG selector, ULONG hash_alg, const BYTE* data,
                     ULONG length, const BYTE* signature, ULONG signature_length) {
  slot s;
  if (const result found = resolve(container, s); !found) return found;
  // Any non-empty signature length is passed to the token here, while verify_with takes 128 or 256
  // bytes only.
  if (data == nullptr || signature == nullptr || signature_length == 0)
    return result::fail(failure::invalid_param);
  std::uint8_t code = 0;
  if (const result known = hash_code_of(hash_alg, code); !known) return known;
  apdu::command_ptr command = apdu::rsa_commands().rsa_verify_ex(
      static_cast<std::uint8_t>(selector), code, s.application(), s.container(),
      std::span(data, length), std::span(signature, signature_length));
  return apdu::run_command(*s.path.connection, *command);
}

result ext_rsa_pub_key_operation(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob, const BYTE* input,
                                 ULONG length, BYTE* out, ULONG* out_length) {
  frame::device_connection* connection = nullptr;
  if (const result found = device_of(device, connection); !found) return found;
  // The input must be exactly as long as a 1024-bit or 2048-bit modulus, since the raw operation
  // adds no padding.
  if (input == nullptr || out_length == nullptr || (length != 128 && length != 256))
    return result::fail(failure::invalid_param);
  // The result is one modulus long, as the input: asked for its length, nothing is sent.
  if (out == nullptr) {
    *out_length = length;
    return result::success();
  }
  return external_public(*connection, blob, false, std::span(input, length), out, out_length);
}

result ext_rsa_encrypt(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob, const BYTE* input,
                       ULONG length, BYTE* out, ULONG* out_length) {
  frame::device_connection* connection = nullptr;
  if (const result found = device_of(device, connection); !found) return found;
  // No length query here: a null out is an error, and a buffer's length is considered only once
  // the answer has arrived.
  if (input == nullptr || out == nullptr || out_length == nullptr)
    return result::fail(failure::invalid_param);
  return external_public(*connection, blob, true, std::span(input, length), out, out_length);
}

result ext_rsa_pri_key_operation(DEVHANDLE device, const RSAPRIVATEKEYBLOB* blob, const BYTE* input,
                                 ULONG length, BYTE* out, ULONG* out_length) {
  frame::device_connection* connection = nullptr;
  if (const result found = device_of(device, connection); !found) return found;
  if (blob == nullptr || input == nullptr || out_length == nullptr)
    return result::fail(failure::invalid_param);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(blob),
                                            sizeof *blob);
  // The key travels in two commands, the public part first and flagged as such, then the rest of
  // the blob. The operation that follows names no key and relies on what these two loaded, so the
  // three must run in this order on the same connection, and a refusal of either load ends the
  // call before the input is sent.
  apdu::command_ptr first =
      apdu::rsa_commands().import_ext_rsa_to_ram(bytes.first(rsa_ext_public_part), true);
  if (const result sent = apdu::run_command(*connection, *first); !sent) return sent;
  apdu::command_ptr second =
      apdu::rsa_commands().import_ext_rsa_to_ram(bytes.subspan(rsa_ext_public_part), false);
  if (const result sent = apdu::run_command(*connection, *second); !sent) return sent;
  apdu::command_ptr command = apdu::rsa_commands().rsa_operation(1, std::span(input, length));
  return run_and_deliver(*connection, *command, out, out_length);
}

result gen_ext_rsa_key(DEVHANDLE device, ULONG bits, RSAPRIVATEKEYBLOB* blob) {
  frame::device_connection* connection = nullptr;
  if (const result found = device_of(device, connection); !found) return found;
  if (blob == nullptr || !supported_bits(bits)) return result::fail(failure::invalid_param);
  apdu::command_ptr generate =
      apdu::rsa_commands().gen_ext_rsa_key_pair(static_cast<std::uint16_t>(bits));
  if (const result sent = apdu::run_command(*connection, *generate); !sent) return sent;
  // The pair arrives in two answers, the public half fetched by this second command. The first
  // command object must stay alive until both are combined below, because its answer is read only
  // then.
  apdu::command_ptr export_public = apdu::rsa_commands().export_ext_rsa_pub_key();
  if (const result sent = apdu::run_command(*connection, *export_public); !sent) return sent;
  // Assembled in a private working copy, so the caller's blob is written only when everything
  // matched. Both exits wipe it, as freeing the memory alone would leave the private key in it.
  auto made = std::make_unique<RSAPRIVATEKEYBLOB>();
  const int read =
      rsa_ext_key_pair_from_wire(export_public->response_data(), generate->response_data(), *made);
  // A key of another length than asked for is not the key the caller wanted.
  if (read != blob_ok || made->BitLen != bits) {
    memory::wipe(made.get(), sizeof *made);
    return result::fail(failure::bad_answer);
  }
  *blob = *made;
  memory::wipe(made.get(), sizeof *made);
  return result::success();
}

}  // namespace zq5::skf

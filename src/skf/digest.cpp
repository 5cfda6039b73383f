// SPDX-License-Identifier: Apache-2.0
#include "skf/digest.h"

#include <memory>
#include <span>
#include <vector>

#include "apdu/builders.h"
#include "apdu/command_data.h"
#include "apdu/transmit.h"
#include "device/device_access.h"
#include "device/device_base.h"
#include "frame/handles.h"
#include "frame/output_buffer.h"
#include "frame/status.h"
#include "skf/blob_formats.h"
#include "skf/device_info.h"
#include "skf/same_token.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// From firmware 1.82 on the token computes Z itself.
constexpr std::uint8_t k_first_z_minor = 0x52;
constexpr std::uint32_t k_sm3_z_size = 32;

std::span<const std::uint8_t> bytes_of(const BYTE* data, ULONG length) {
  return length == 0 ? std::span<const std::uint8_t>()
                     : std::span<const std::uint8_t>(data, length);
}

// The session behind a digest handle, with its connection.
result resolve(HANDLE handle, frame::gm_sc_digest*& session,
               frame::device_connection*& connection) {
  if (handle == nullptr) return result::fail(failure::invalid_handle);
  const frame::handle_path found = frame::registry().find_gm_handle(handle);
  if (found.object == nullptr || found.object->handle_kind() != frame::gm_handle::digest) {
    return result::fail(failure::invalid_handle);
  }
  session = static_cast<frame::gm_sc_digest*>(found.object);
  connection = found.connection;
  return result::success();
}

result transfer_block(const frame::device_connection& connection, std::size_t& block) {
  const device::device_base* device = device::connection_device(connection);
  if (device == nullptr) {
    frame::last_status_word = frame::SW_SEND_FAILED;
    return result::token(frame::SW_SEND_FAILED);
  }
  block = device->transfer_block();
  return result::success();
}

result send(const frame::device_connection& connection, apdu::command_ptr command) {
  return apdu::run_command(connection, *command);
}

// "DigestUpdate" in pieces of the transfer block; a length of 0 sends nothing.
result feed(const frame::device_connection& connection, std::span<const std::uint8_t> data,
            std::size_t block) {
  for (std::size_t at = 0; at < data.size(); at += block) {
    const std::size_t n = std::min(block, data.size() - at);
    if (const result sent =
            send(connection, apdu::digest_commands().digest_update(data.subspan(at, n)));
        !sent) {
      return sent;
    }
  }
  return result::success();
}

// The most the caller's buffer must hold: the hash length, or for a code whose length only the
// token knows, the longest hash a token answers.
std::uint32_t needed_length(std::uint32_t code) {
  const std::uint32_t known = digest_length(code);
  return known != 0 ? known : apdu::k_max_digest_size;
}

// Before the command that ends the token's state: a too-small buffer learns the length and
// loses nothing, neither the hash nor the state.
result check_buffer(const frame::gm_sc_digest& session, ULONG* hash_length) {
  const std::uint32_t needed = needed_length(session.algorithm_code);
  if (*hash_length < needed) {
    *hash_length = needed;
    return result::fail(failure::buffer_too_small);
  }
  return result::success();
}

// The hash of the ending command; a hash of the wrong length for its algorithm is no hash.
result deliver_hash(const frame::gm_sc_digest& session, const apdu::apdu_command& command,
                    BYTE* hash, ULONG* hash_length) {
  const std::span<const std::uint8_t> answer = command.response_data();
  const std::uint32_t known = digest_length(session.algorithm_code);
  if (known != 0 && answer.size() != known) return result::fail(failure::bad_answer);
  return frame::deliver(answer, hash, hash_length);
}

// SM3 with a signer's key on firmware that cannot compute Z: the token hashes the Z input the
// host builds, and the next session starts from Z.
result start_with_host_z(const frame::device_connection& connection, std::uint8_t code,
                         std::span<const std::uint8_t> z_input) {
  const apdu::digest_builder& commands = apdu::digest_commands();
  if (const result init = send(connection, commands.digest_init(code, {})); !init) return init;
  if (const result fed = send(connection, commands.digest_update(z_input)); !fed) return fed;
  apdu::command_ptr final_command = commands.digest_final();
  if (const result z = apdu::run_command(connection, *final_command); !z) return z;
  const std::span<const std::uint8_t> z = final_command->response_data();
  if (z.size() != k_sm3_z_size) return result::fail(failure::bad_answer);
  const std::vector<std::uint8_t> z_copy(z.begin(), z.end());
  if (const result init = send(connection, commands.digest_init(code, {})); !init) return init;
  return send(connection, commands.digest_update(z_copy));
}

// Whether a session of this process holds the token's digest state, through any connection.
bool digest_in_progress(const frame::device_connection& connection) {
  return any_on_same_token(connection, [](const frame::device_connection& c) {
    return c.digests.find_if([](const frame::gm_sc_digest& d) { return d.active; }) != nullptr;
  });
}

}  // namespace

std::uint32_t digest_length(std::uint32_t code) {
  switch (code) {
    case 0x01:
    case 0x03:
      return 32;
    case 0x02:
      return 20;
    case 0x81:
      return 16;
    default:
      return 0;
  }
}

result digest_init(DEVHANDLE device, ULONG alg, const ECCPUBLICKEYBLOB* public_key, const BYTE* id,
                   ULONG id_length, HANDLE* digest) {
  frame::device_connection* connection = frame::find_connection(device);
  if (connection == nullptr || !connection->connected || digest == nullptr) {
    return result::fail(failure::invalid_param);
  }
  // An identifier the token does not know costs no command.
  if (!is_digest_alg(alg)) return result::fail(failure::invalid_param);
  const bool signer = public_key != nullptr && alg == SGD_SM3;
  if (signer && ((id == nullptr && id_length != 0) || id_length > k_max_sm2_id)) {
    return result::fail(failure::invalid_param);
  }
  // The token has one digest state: a second session, through any connection to it, would feed
  // the first one's.
  if (digest_in_progress(*connection)) return result::fail(failure::digest_busy);
  // Only a signer's digest depends on the firmware: which side computes Z.
  bool host_z = false;
  if (signer) {
    firmware_version firmware{};
    if (const result known = connection_firmware(*connection, firmware); !known) return known;
    host_z = firmware[0] == 1 && firmware[1] < k_first_z_minor;
  }
  const auto code = static_cast<std::uint8_t>(token_hash_code(alg));
  const std::span<const std::uint8_t> id_bytes = bytes_of(id, id_length);

  if (host_z) {
    wire_bytes z_input;
    if (sm2_z_input(id_bytes, *public_key, z_input) != blob_ok) {
      return result::fail(failure::invalid_param);
    }
    if (const result started = start_with_host_z(*connection, code, z_input); !started) {
      return started;
    }
  } else {
    memory::wiped_bytes data;
    if (signer) {
      // Public-key block, ID length, ID.
      apdu::append(data, ecc_public_to_wire(*public_key));
      apdu::append_be16(data, id_length >> 16);
      apdu::append_be16(data, id_length & 0xFFFF);
      apdu::append(data, id_bytes);
    }
    if (const result init = send(*connection, apdu::digest_commands().digest_init(code, data));
        !init) {
      return init;
    }
  }
  auto session = std::make_unique<frame::gm_sc_digest>(code);
  session->active = true;
  *digest = frame::handle_of(*session);
  connection->digests.append(session.release());
  return result::success();
}

result digest(HANDLE handle, const BYTE* data, ULONG length, BYTE* hash, ULONG* hash_length) {
  frame::gm_sc_digest* session = nullptr;
  frame::device_connection* connection = nullptr;
  if (const result found = resolve(handle, session, connection); !found) return found;
  if (hash_length == nullptr || (data == nullptr && length != 0)) {
    return result::fail(failure::invalid_param);
  }
  if (hash == nullptr) {
    *hash_length = needed_length(session->algorithm_code);
    return result::success();
  }
  // A session that ended, or was never the token's: its commands would land in another's state.
  if (!session->active) return result::fail(failure::failed);
  if (const result room = check_buffer(*session, hash_length); !room) return room;
  std::size_t block = 0;
  if (const result ok = transfer_block(*connection, block); !ok) return ok;
  const std::span<const std::uint8_t> message = bytes_of(data, length);
  // Whatever happens from here, the token's state does not go on as this session's.
  session->active = false;
  apdu::command_ptr ending;
  if (message.size() < block) {
    ending = apdu::digest_commands().digest(message);
  } else {
    if (const result fed = feed(*connection, message, block); !fed) return fed;
    ending = apdu::digest_commands().digest_final();
  }
  if (const result done = apdu::run_command(*connection, *ending); !done) return done;
  return deliver_hash(*session, *ending, hash, hash_length);
}

result digest_update(HANDLE handle, const BYTE* data, ULONG length) {
  frame::gm_sc_digest* session = nullptr;
  frame::device_connection* connection = nullptr;
  if (const result found = resolve(handle, session, connection); !found) return found;
  if (data == nullptr && length != 0) return result::fail(failure::invalid_param);
  if (!session->active) return result::fail(failure::failed);
  std::size_t block = 0;
  if (const result ok = transfer_block(*connection, block); !ok) return ok;
  // A failed piece leaves the parts before it in the token's state, still this session's.
  return feed(*connection, bytes_of(data, length), block);
}

result digest_final(HANDLE handle, BYTE* hash, ULONG* hash_length) {
  frame::gm_sc_digest* session = nullptr;
  frame::device_connection* connection = nullptr;
  if (const result found = resolve(handle, session, connection); !found) return found;
  if (hash_length == nullptr) return result::fail(failure::invalid_param);
  if (hash == nullptr) {
    *hash_length = needed_length(session->algorithm_code);
    return result::success();
  }
  if (!session->active) return result::fail(failure::failed);
  if (const result room = check_buffer(*session, hash_length); !room) return room;
  session->active = false;
  apdu::command_ptr ending = apdu::digest_commands().digest_final();
  if (const result done = apdu::run_command(*connection, *ending); !done) return done;
  return deliver_hash(*session, *ending, hash, hash_length);
}

}  // namespace zq5::skf

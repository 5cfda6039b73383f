// SPDX-License-Identifier: Apache-2.0
#include "skf/mac.h"

#include <algorithm>
#include <memory>
#include <span>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "device/device_access.h"
#include "frame/handles.h"
#include "frame/output_buffer.h"
#include "frame/status.h"
#include "skf/blob_formats.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// Runs block-cipher MACs on the token under a session key. A start sends the key's address and the
// cipher parameters, then hangs a MAC object in the container's list; updates send data in pieces,
// and both ways of ending meet in finish, which sends what data is left and fetches the value.
// Each call looks its handle up afresh and builds the key's address from the path and the key id
// stored in the MAC object. Ending a MAC does not remove its object: close_handle does.
struct mac_path {
  frame::device_connection* connection = nullptr;
  frame::gm_sc_mac* mac = nullptr;
  apdu::key_address address;
};

// The kind is checked before the cast, so a digest or session-key handle is refused as invalid
// rather than read as a MAC object.
result resolve(HANDLE handle, mac_path& out) {
  if (handle == nullptr) return result::fail(failure::invalid_handle);
  const frame::handle_path path = frame::registry().find_gm_handle(handle);
  if (path.object == nullptr || path.object->handle_kind() != frame::gm_handle::mac)
    return result::fail(failure::invalid_handle);
  out.connection = path.connection;
  out.mac = static_cast<frame::gm_sc_mac*>(path.object);
  out.address = {static_cast<std::uint16_t>(path.application->id),
                 static_cast<std::uint16_t>(path.container->id),
                 static_cast<std::uint16_t>(out.mac->key_id)};
  return result::success();
}

// "MacUpdate" in pieces of the token's transfer block; the first refusal ends it.
result send_pieces(const mac_path& path, std::span<const std::uint8_t> data) {
  if (data.empty()) return result::success();
  const device::device_base* device = device::connection_device(*path.connection);
  if (device == nullptr) {
    frame::last_status_word = frame::SW_SEND_FAILED;
    return result::token(frame::SW_SEND_FAILED);
  }
  const std::size_t block = device->transfer_block();
  for (std::size_t done = 0; done < data.size();) {
    // With a block of 1024, 2500 bytes go as 1024, 1024 and 452. The cut follows the transfer
    // block alone; nothing is held back on the host for the next call.
    const std::size_t piece = std::min(block, data.size() - done);
    apdu::command_ptr command =
        apdu::cipher_commands().mac_update(path.address, data.subspan(done, piece));
    // Pieces before the refused one have already gone out, so repeating the whole call would send
    // them twice.
    if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
    done += piece;
  }
  return result::success();
}

// "MacFinal" into the caller's buffer, which holds at least one block of the key's cipher.
result finish(const mac_path& path, std::span<const std::uint8_t> data, BYTE* out,
              ULONG* out_length) {
  if (out_length == nullptr) return result::fail(failure::invalid_param);
  // A size query returns before the data is sent, so the same call can be repeated with a buffer
  // and its data still counts once.
  if (out == nullptr) {
    *out_length = k_mac_query_length;
    return result::success();
  }
  // Checked before anything is sent: a short buffer costs neither the data nor the MAC state.
  const ULONG needed = cipher_block_size(path.mac->algorithm);
  if (*out_length < needed) {
    *out_length = needed;
    return result::fail(failure::buffer_too_small);
  }
  if (const result sent = send_pieces(path, data); !sent) return sent;
  apdu::command_ptr command = apdu::cipher_commands().mac_final(path.address);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  return frame::deliver(command->response_data(), out, out_length);
}

}  // namespace

result mac_init(HANDLE key, const BLOCKCIPHERPARAM* parameters, HANDLE* mac) {
  if (key == nullptr) return result::fail(failure::invalid_handle);
  const frame::handle_path path = frame::registry().find_gm_handle(key);
  if (path.object == nullptr || path.object->handle_kind() != frame::gm_handle::session_key)
    return result::fail(failure::invalid_handle);
  if (parameters == nullptr || mac == nullptr) return result::fail(failure::invalid_param);
  wire_bytes wire;
  if (cipher_param_to_wire(*parameters, wire) != blob_ok)
    return result::fail(failure::invalid_param);
  const auto* session = static_cast<const frame::gm_sc_key*>(path.object);
  const apdu::key_address address{static_cast<std::uint16_t>(path.application->id),
                                  static_cast<std::uint16_t>(path.container->id),
                                  static_cast<std::uint16_t>(session->key_id)};
  apdu::command_ptr command = apdu::cipher_commands().mac_init(address, wire);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  // Made only after the token accepted the start: a refused one leaves neither an object nor a
  // handle behind.
  auto object = std::make_unique<frame::gm_sc_mac>(session->key_id, session->algorithm);
  *mac = frame::handle_of(*object);
  // The container's list takes the object over here; the handle was taken first because release()
  // empties the pointer.
  path.container->macs.append(object.release());
  return result::success();
}

result mac_update(HANDLE mac, const BYTE* data, ULONG length) {
  mac_path path;
  if (const result found = resolve(mac, path); !found) return found;
  // Tested before the data pointer, so a null pointer with length 0 succeeds, though only on a
  // valid MAC handle.
  if (length == 0) return result::success();
  if (data == nullptr) return result::fail(failure::invalid_param);
  return send_pieces(path, std::span(data, length));
}

result mac(HANDLE mac, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length) {
  mac_path path;
  if (const result found = resolve(mac, path); !found) return found;
  if (data == nullptr && length != 0) return result::fail(failure::invalid_param);
  // A null pointer gets this far only with length 0 and becomes an empty span; finish then goes
  // straight to the final command.
  return finish(path, std::span(data, data == nullptr ? 0 : length), out, out_length);
}

result mac_final(HANDLE mac, BYTE* out, ULONG* out_length) {
  mac_path path;
  if (const result found = resolve(mac, path); !found) return found;
  return finish(path, {}, out, out_length);
}

}  // namespace zq5::skf

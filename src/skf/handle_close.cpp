// SPDX-License-Identifier: Apache-2.0
#include "skf/handle_close.h"

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "device/device_access.h"
#include "frame/handles.h"

namespace zq5::skf {

frame::result close_handle(HANDLE handle) {
  using frame::result;
  if (handle == nullptr) return result::fail(frame::failure::invalid_handle);
  const frame::handle_path found = frame::registry().find_gm_handle(handle);
  if (found.object == nullptr) return result::fail(frame::failure::invalid_handle);
  switch (found.object->handle_kind()) {
    case frame::gm_handle::digest:
      found.connection->digests.remove(static_cast<frame::gm_sc_digest*>(found.object));
      return result::success();
    case frame::gm_handle::session_key: {
      auto* key = static_cast<frame::gm_sc_key*>(found.object);
      apdu::command_ptr command = apdu::cipher_commands().destroy_session_key(
          found.application->id, found.container->id, key->key_id);
      // The key stays (and its handle stays valid) when the token did not destroy it.
      if (const result destroyed = apdu::run_command(*found.connection, *command); !destroyed) {
        return destroyed;
      }
      if (device::device_base* device = device::connection_device(*found.connection))
        device->release_bulk_channel(key->bulk_ticket);
      found.container->keys.remove(key);
      return result::success();
    }
    case frame::gm_handle::mac:
      // A MAC runs with a session key that has a handle of its own: the key stays on the token
      // until that handle is closed.
      found.container->macs.remove(static_cast<frame::gm_sc_mac*>(found.object));
      return result::success();
    default:
      return result::success();
  }
}

}  // namespace zq5::skf

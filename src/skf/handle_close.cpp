// SPDX-License-Identifier: Apache-2.0
#include "skf/handle_close.h"

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "frame/handles.h"
#include "frame/status.h"

namespace zq5::skf {

ULONG close_handle(HANDLE handle) {
  if (handle == nullptr) return SAR_INVALIDHANDLEERR;
  const frame::handle_path found = frame::registry().find_gm_handle(handle);
  if (found.object == nullptr) return SAR_INVALIDHANDLEERR;
  switch (found.object->handle_kind()) {
    case frame::gm_handle::digest:
      found.connection->digests.remove(static_cast<frame::gm_sc_digest*>(found.object));
      return SAR_OK;
    case frame::gm_handle::session_key: {
      auto* key = static_cast<frame::gm_sc_key*>(found.object);
      apdu::command_ptr command = apdu::cipher_commands().destroy_session_key(
          found.application->id, found.container->id, key->key_id);
      // The key stays (and its handle stays valid) when the token did not destroy it.
      if (apdu::run_command(*found.connection, *command) != apdu::cmd_ok) {
        return frame::failure_status();
      }
      found.container->keys.remove(key);
      return SAR_OK;
    }
    case frame::gm_handle::mac: {
      auto* mac = static_cast<frame::gm_sc_mac*>(found.object);
      apdu::command_ptr command = apdu::cipher_commands().destroy_session_key(
          found.application->id, found.container->id, mac->key_id);
      apdu::run_command(*found.connection, *command);
      found.container->macs.remove(mac);
      return SAR_OK;
    }
    default:
      return SAR_OK;
  }
}

}  // namespace zq5::skf

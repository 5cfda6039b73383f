// SPDX-License-Identifier: Apache-2.0
#include "skf/handle_close.h"

#include "frame/handles.h"
#include "skf/session_key_lifetime.h"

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
      // The key stays (and its handle stays valid) when the token did not destroy it.
      if (const result destroyed = destroy_on_token(*found.connection, *found.container, *key);
          !destroyed) {
        return destroyed;
      }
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

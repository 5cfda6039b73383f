// SPDX-License-Identifier: Apache-2.0
// The token's session keys follow the host objects that name them: a key the library made is
// destroyed on the token when its handle is closed or when its container, application or
// connection is, so that closed handles never fill the token's key table (8 keys a container).
// On a full table the one key a creation may free is one that no live handle names.
#pragma once

#include <cstdint>

#include "frame/handles.h"
#include "frame/result.h"

namespace zq5::skf {

// The key a creation frees on a full container (6A84) before it tries once more.
inline constexpr std::uint32_t k_evicted_key_id = 8;

// "DestroySessionKey" for one key object, and its bulk channel given up. Its result is the
// command's; the object itself is left to the caller.
frame::result destroy_on_token(const frame::device_connection& connection,
                               const frame::container_object& container,
                               const frame::gm_sc_key& key);

// Every key and MAC object of the owner goes; the keys are destroyed on the token first. What the
// token answers does not keep them: the owner is going.
void release_keys(const frame::device_connection& connection, frame::container_object& container);
void release_keys(const frame::device_connection& connection,
                  frame::application_object& application);
void release_keys(frame::device_connection& connection);

// Whether a live key handle of any connection to the same token names that key.
bool key_in_use(const frame::device_connection& connection, std::uint32_t application_id,
                std::uint32_t container_id, std::uint32_t key_id);

// A creating command answered 6A84 (no room): frees key k_evicted_key_id of the container unless a
// live handle names it. Success means the creation may be tried once more; otherwise the
// creation's own failure, or the failure of the destroying command.
frame::result make_room(const frame::device_connection& connection,
                        const frame::container_object& container, const frame::result& refused);

}  // namespace zq5::skf

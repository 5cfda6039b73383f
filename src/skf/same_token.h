// SPDX-License-Identifier: Apache-2.0
// The connections of this process that reach one token. The token keeps some state once for all
// of them (its digest state, the session keys of a container), whichever handle made it.
#pragma once

#include "device/device_access.h"
#include "frame/handles.h"

namespace zq5::skf {

// Whether `holds` is true of some connection to the same token as `connection`, itself included.
// A connection whose token is gone reaches no other.
template <typename Predicate>
bool any_on_same_token(const frame::device_connection& connection, Predicate&& holds) {
  const device::device_base* token = device::connection_device(connection);
  bool found = false;
  frame::registry().for_each([&](const frame::device_connection& other) {
    if (found) return;
    if (&other != &connection && (token == nullptr || device::connection_device(other) != token))
      return;
    found = holds(other);
  });
  return found;
}

}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
#include "skf/session_key_lifetime.h"

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "device/device_access.h"
#include "frame/status.h"
#include "skf/same_token.h"

namespace zq5::skf {

using frame::result;

result destroy_on_token(const frame::device_connection& connection,
                        const frame::container_object& container, const frame::gm_sc_key& key) {
  apdu::command_ptr command = apdu::cipher_commands().destroy_session_key(container.application_id,
                                                                          container.id, key.key_id);
  const result destroyed = apdu::run_command(connection, *command);
  if (destroyed) {
    if (device::device_base* device = device::connection_device(connection))
      device->release_bulk_channel(key.bulk_ticket);
  }
  return destroyed;
}

void release_keys(const frame::device_connection& connection, frame::container_object& container) {
  for (frame::gm_sc_key* key = container.keys.first(); key != nullptr;
       key = container.keys.next()) {
    static_cast<void>(destroy_on_token(connection, container, *key));
  }
  container.keys.clear();
  container.macs.clear();
}

void release_keys(const frame::device_connection& connection,
                  frame::application_object& application) {
  for (frame::container_object* container = application.containers.first(); container != nullptr;
       container = application.containers.next()) {
    release_keys(connection, *container);
  }
}

void release_keys(frame::device_connection& connection) {
  for (frame::application_object* application = connection.applications.first();
       application != nullptr; application = connection.applications.next()) {
    release_keys(connection, *application);
  }
}

bool key_in_use(const frame::device_connection& connection, std::uint32_t application_id,
                std::uint32_t container_id, std::uint32_t key_id) {
  return any_on_same_token(connection, [&](const frame::device_connection& c) {
    return c.applications.find_if([&](const frame::application_object& a) {
      return a.containers.find_if([&](const frame::container_object& k) {
        return k.application_id == application_id && k.id == container_id &&
               k.keys.find_if([&](const frame::gm_sc_key& key) { return key.key_id == key_id; }) !=
                   nullptr;
      }) != nullptr;
    }) != nullptr;
  });
}

result make_room(const frame::device_connection& connection,
                 const frame::container_object& container, const result& refused) {
  if (refused.why() != frame::failure::token || refused.detail() != frame::SW_NO_ROOM)
    return refused;
  if (key_in_use(connection, container.application_id, container.id, k_evicted_key_id))
    return refused;
  apdu::command_ptr command = apdu::cipher_commands().destroy_session_key(
      container.application_id, container.id, k_evicted_key_id);
  return apdu::run_command(connection, *command);
}

}  // namespace zq5::skf

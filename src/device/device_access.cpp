// SPDX-License-Identifier: Apache-2.0
#include "device/device_access.h"

#include "device/device_lock.h"
#include "device/device_manager.h"
#include "frame/handles.h"

namespace zq5::device {
// The states are rewritten and devices marked removed are destroyed here, so a device pointer kept
// from before the call must pass is_listed or still_listed before it is used.
std::size_t count_devices(std::string_view filter) {
  return manager().count(filter);
}

std::optional<std::size_t> last_device_count() {
  return manager().last_count();
}

std::size_t refresh_devices(std::uint32_t* removed, std::uint32_t* added, std::string_view filter) {
  return manager().refresh(removed, added, filter);
}

device_base* add_connected(std::string_view path, std::intptr_t handle) {
  return manager().add_connected(path, handle);
}

void prune_devices() {
  manager().prune();
}

// Runs no discovery: the states are those left by the last refresh or exchange.
std::vector<listed_device> snapshot_devices(std::uint32_t state_filter) {
  std::vector<listed_device> out;
  const device_manager& m = manager();
  for (std::size_t i = 0; i < m.size(); ++i) {
    device_base* device = m.at(i);
    // k_any_state has the same value as state_constructed, 3, so a filter of 3 lists every device
    // and cannot pick out those no refresh has seen yet.
    if (state_filter == k_any_state || device->state() == state_filter) {
      out.push_back({device, device->instance()});
    }
  }
  return out;
}

// The order of the two tests matters: is_listed only compares addresses, so the entry's pointer is
// not followed until a live object is known to be there. The instance number then rejects a newer
// object at a reused address.
device_base* still_listed(const listed_device& entry) {
  return is_listed(entry.device) && entry.device->instance() == entry.instance ? entry.device
                                                                               : nullptr;
}

bool is_listed(const device_base* device) {
  return manager().contains(device);
}

// When several devices share a name, the first in list order is returned.
device_base* find_by_name(std::string_view name) {
  for (std::size_t i = 0; i < manager().size(); ++i) {
    if (manager().at(i)->name() == name) return manager().at(i);
  }
  return nullptr;
}

int open_device(device_base* device) {
  if (!is_listed(device)) return 1;
  // An adopted device has no path to open again: it is open while its own channel is.
  if (device->adopted()) return device->is_open() ? 0 : 2;
  // The channel's own error code is dropped here; a caller sees 2 for every failed open.
  return device->open() == 0 ? 0 : 2;
}

int close_device(device_base* device) {
  if (!is_listed(device)) return 1;
  return device->close();
}

void set_device_name(device_base* device, std::string_view name) {
  if (is_listed(device)) device->set_name(name);
}

void remove_device(device_base* device) {
  // Needs no is_listed check, because the manager looks the address up itself and leaves the list
  // alone when it is absent.
  manager().remove(device);
}

int query_max_transfer(device_base* device, std::uint32_t* value) {
  if (!is_listed(device)) return 1;
  return device->query_max_transfer(value);
}

// The device must be null or alive, since its instance number is read without a list check.
// Instance 0 stands for no device: numbering starts at 1.
void bind_device(frame::device_connection& connection, device_base* device) {
  connection.device = device;
  connection.device_instance = device != nullptr ? device->instance() : 0;
  connection.firmware.reset();
  const std::lock_guard hold(connection.token_lock->guard);
  connection.token_lock->lock = device != nullptr ? device->lock() : nullptr;
}

device_base* connection_device(const frame::device_connection& connection) {
  return still_listed({connection.device, connection.device_instance});
}

}  // namespace zq5::device

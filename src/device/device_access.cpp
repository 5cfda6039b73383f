// SPDX-License-Identifier: Apache-2.0
#include "device/device_access.h"

#include "device/device_manager.h"
#include "frame/handles.h"

namespace zq5::device {
namespace {

// Index of the next device the walk looks at.
std::size_t walk_position = 0;

device_base* walk_from(std::size_t start, std::uint32_t state_filter) {
  device_manager& m = manager();
  for (std::size_t i = start; i < m.size(); ++i) {
    device_base* device = m.at(i);
    if (state_filter == k_any_state || device->state() == state_filter) {
      walk_position = i + 1;
      return device;
    }
  }
  walk_position = m.size();
  return nullptr;
}

}  // namespace

std::size_t count_devices(std::string_view filter) {
  const std::size_t n = manager().count(filter);
  manager().prune();
  return n;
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

device_base* first_device(std::uint32_t state_filter) {
  return walk_from(0, state_filter);
}

device_base* next_device(std::uint32_t state_filter) {
  return walk_from(walk_position, state_filter);
}

bool is_listed(const device_base* device) {
  return manager().contains(device);
}

device_base* find_by_name(std::string_view name) {
  for (std::size_t i = 0; i < manager().size(); ++i) {
    if (manager().at(i)->name() == name) return manager().at(i);
  }
  return nullptr;
}

int open_device(device_base* device) {
  if (!is_listed(device)) return 1;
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
  const std::size_t index = manager().index_of(device);
  if (index == manager().size()) return;
  if (index < walk_position) --walk_position;
  manager().remove(device);
}

int unlock_device(device_base* device) {
  if (!is_listed(device)) return 1;
  return device->unlock();
}

int query_max_transfer(device_base* device, std::uint32_t* value) {
  if (!is_listed(device)) return 1;
  return device->query_max_transfer(value);
}

void bind_device(frame::device_connection& connection, device_base* device) {
  connection.device = device;
  connection.device_instance = device != nullptr ? device->instance() : 0;
}

device_base* connection_device(const frame::device_connection& connection) {
  device_base* device = connection.device;
  if (!is_listed(device) || device->instance() != connection.device_instance) return nullptr;
  return device;
}

}  // namespace zq5::device

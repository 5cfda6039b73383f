// SPDX-License-Identifier: Apache-2.0
// The accessor through which the rest of the library reaches device objects. Every operation
// first checks that the object is still in the manager's list and does nothing otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_base.h"

namespace zq5::frame {
struct device_connection;
}

namespace zq5::device {

inline constexpr std::uint32_t k_any_state = 3;

// Discovery, refresh and prune; the number of device objects then listed.
std::size_t count_devices(std::string_view filter);
// What the last count_devices listed; none before the first.
std::optional<std::size_t> last_device_count();
std::size_t refresh_devices(std::uint32_t* removed, std::uint32_t* added, std::string_view filter);
device_base* add_connected(std::string_view path, std::intptr_t handle);
void prune_devices();

// A device object as the list held it when a walk began.
struct listed_device {
  device_base* device = nullptr;
  std::uint64_t instance = 0;
};
// The devices whose state passes the filter (k_any_state: every device), in list order. A walk
// goes over this copy, not the list: an exchange inside the walk may prune a token that it
// finds gone, which must not make the walk skip the next one.
std::vector<listed_device> snapshot_devices(std::uint32_t state_filter);
// The object while it is still listed as that very object; nullptr once it is gone (its address
// may by then belong to a newer object).
device_base* still_listed(const listed_device& entry);

bool is_listed(const device_base* device);
device_base* find_by_name(std::string_view name);
// 1 not in the list, 2 open failed, else 0. An adopted device is not opened again.
int open_device(device_base* device);
int close_device(device_base* device);
void set_device_name(device_base* device, std::string_view name);
// Unlinks and destroys it.
void remove_device(device_base* device);
int query_max_transfer(device_base* device, std::uint32_t* value);

// Binds a connection to a device object and its lock; connection_device gives it back only while
// that very object is still listed (a pruned device's address may be reused by a newer object).
void bind_device(frame::device_connection& connection, device_base* device);
device_base* connection_device(const frame::device_connection& connection);

}  // namespace zq5::device

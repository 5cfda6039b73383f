// SPDX-License-Identifier: Apache-2.0
// The accessor through which the rest of the library reaches device objects. Every operation
// first checks that the object is still in the manager's list and does nothing otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_base.h"

namespace zq5::frame {
struct device_connection;
}

namespace zq5::device {

inline constexpr std::uint32_t k_any_state = 3;

// Discovery, refresh and prune; the number of paths found.
std::size_t count_devices(std::string_view filter);
// What the last count_devices found; none before the first.
std::optional<std::size_t> last_device_count();
std::size_t refresh_devices(std::uint32_t* removed, std::uint32_t* added, std::string_view filter);
device_base* add_connected(std::string_view path, std::intptr_t handle);
void prune_devices();

// Walk the list in order with the accessor's own cursor (iterations must not nest); a state
// filter of k_any_state takes every device. nullptr at the end.
device_base* first_device(std::uint32_t state_filter);
device_base* next_device(std::uint32_t state_filter);

bool is_listed(const device_base* device);
device_base* find_by_name(std::string_view name);
// 1 not in the list, 2 open failed, else 0.
int open_device(device_base* device);
int close_device(device_base* device);
void set_device_name(device_base* device, std::string_view name);
// Unlinks and destroys it; the cursor moves back so that next_device continues after it.
void remove_device(device_base* device);
int unlock_device(device_base* device);
int query_max_transfer(device_base* device, std::uint32_t* value);

// Binds a connection to a device object; connection_device gives it back only while that very
// object is still listed (a pruned device's address may be reused by a newer object).
void bind_device(frame::device_connection& connection, device_base* device);
device_base* connection_device(const frame::device_connection& connection);

}  // namespace zq5::device

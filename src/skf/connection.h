// SPDX-License-Identifier: Apache-2.0
// Enumeration and connection: tokens are named after the serial number in their device record,
// and a connection binds a device handle to the token of that name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::frame {
struct device_connection;
}
namespace zq5::device {
class device_base;
struct listed_device;
}  // namespace zq5::device

namespace zq5::skf {

// Opens every listed device whose state passes the filter (k_any_state: all), drops the ones the
// OEM label filter rejects, names the others and returns their names, each followed by a zero
// byte. It walks a snapshot of the list: a token found gone and pruned on the way hides no other.
// A token is named after the serial number in its device record; a token whose serial number is
// empty keeps its device object's default name, so that it is still listed and can be connected.
std::string enumerate_devices(std::uint32_t state_filter);

// The same for the devices given; what it named, in their order.
struct named_device {
  std::uint64_t instance = 0;  // of the device object (device_base::instance)
  std::string name;
};
std::vector<named_device> enumerate_listed(const std::vector<device::listed_device>& devices);

// The listed device object of that name; when none has it yet, devices are discovered and named
// again first (a caller may name a token it never enumerated).
device::device_base* find_named_device(std::string_view name);

// Opens the device, binds the connection to it and reads the token's limits into the device
// object (transfer block, pause before answers, maximum bulk transfer).
frame::result connect_device(frame::device_connection& connection, device::device_base* device);

// A size query (null list) enumerates as the real call does and reports the exact length.
frame::result enum_dev(char* name_list, ULONG* size);
frame::result connect_dev(const char* name, DEVHANDLE* device);
frame::result disconnect_dev(DEVHANDLE device);
frame::result get_dev_state(const char* name, ULONG* state);
// The handle is a descriptor the caller opened and keeps: the device works on a copy of it, and
// a failed connection leaves no device behind.
frame::result add_connected_dev(const char* path, HANDLE handle, DEVHANDLE* device);
// The pid of whoever held the call lock when this thread's last call gave up waiting (0: unknown).
frame::result last_lock_holder(ULONG* process_id);
// A count, not a status: the device objects listed after a refresh. With an array: every
// earlier device handle is dropped and one new handle per device written, at most as many as
// the count before reported.
ULONG get_device_count(DEVHANDLE* devices);

}  // namespace zq5::skf

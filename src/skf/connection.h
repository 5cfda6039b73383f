// SPDX-License-Identifier: Apache-2.0
// Enumeration and connection: tokens are named after the serial number in their device record,
// and a connection binds a device handle to the token of that name.
#pragma once

#include <cstdint>
#include <string>

#include "zelvar_q5/skf_types.h"

namespace zq5::frame {
struct device_connection;
}

namespace zq5::skf {

inline constexpr std::size_t k_name_list_buffer = 4096;

// Opens every device the walk yields (state filter as first_device), drops the ones the OEM
// label filter rejects, names the others after their serial numbers and appends each name
// with its zero byte. Returns the bytes written (no final zero byte).
std::size_t enumerate_devices(std::uint8_t* output, std::size_t capacity,
                              std::uint32_t state_filter);

// 0; 1 no device of that name; 2 cannot open it or its maximum transfer; else a status code.
ULONG connect_device(frame::device_connection& connection);

ULONG enum_dev(char* name_list, ULONG* size);
ULONG connect_dev(const char* name, DEVHANDLE* device);
ULONG disconnect_dev(DEVHANDLE device);
ULONG get_dev_state(const char* name, ULONG* state);
ULONG add_connected_dev(const char* path, HANDLE handle, DEVHANDLE* device);
// With an array: every earlier device handle is dropped and one new handle per device written.
ULONG get_device_count(DEVHANDLE* devices);

}  // namespace zq5::skf

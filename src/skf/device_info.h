// SPDX-License-Identifier: Apache-2.0
// Device information, label, raw APDUs and device authentication of a connected token.
#pragma once

#include <cstdint>

#include "zelvar_q5/skf_types.h"

namespace zq5::frame {
struct device_connection;
}
namespace zq5::device {
class device_base;
}

namespace zq5::skf {

inline constexpr std::size_t k_device_record_size = 288;
inline constexpr std::size_t k_short_info_size = 68;

// Offsets in the token's device information record.
inline constexpr std::size_t k_record_serial = 164;
inline constexpr std::size_t k_record_hw_version = 196;
inline constexpr std::size_t k_record_max_buffer = 224;

// The token answers offsets 216, 220, 224, 226 and 228 big-endian; the record written back
// (format) carries them as the host holds them, low byte first.
void record_to_devinfo(const std::uint8_t* record, DEVINFO* out);
void devinfo_to_record(const DEVINFO& in, std::uint8_t* record);

// "GetDevInfo" into a 288-byte record: 0, or a command result (3: the answer is longer).
int read_device_record(const frame::device_connection& connection, std::uint8_t* record);
int read_device_record(device::device_base* device, std::uint8_t* record);

// Export workers: they run inside the caller's frame and return status codes.
ULONG get_dev_info(DEVHANDLE device, DEVINFO* info);
ULONG set_label(DEVHANDLE device, const char* label);
ULONG transmit(DEVHANDLE device, const BYTE* command, ULONG command_length, BYTE* answer,
               ULONG* answer_length);
ULONG dev_auth(DEVHANDLE device, const BYTE* data, ULONG length);
ULONG change_dev_auth_key(DEVHANDLE device, const BYTE* key, ULONG length);

}  // namespace zq5::skf

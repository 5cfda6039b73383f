// SPDX-License-Identifier: Apache-2.0
// Device information, label, raw APDUs and device authentication of a connected token.
#pragma once

#include <array>
#include <cstdint>

#include "apdu/builders.h"
#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::frame {
struct device_connection;
}
namespace zq5::device {
class device_base;
}

namespace zq5::skf {

// The token's device information record, as "GetDevInfo" answers it.
using device_record = std::array<std::uint8_t, apdu::k_device_record_size>;

// Offsets in the record.
inline constexpr std::size_t k_record_serial = 164;
inline constexpr std::size_t k_record_hw_version = 196;
inline constexpr std::size_t k_record_firmware_major = 198;
inline constexpr std::size_t k_record_firmware_minor = 199;
inline constexpr std::size_t k_record_max_buffer = 224;

// The token answers offsets 216, 220, 224, 226 and 228 big-endian; the record written back
// (format) carries them as the host holds them, low byte first. Read text fields always end
// with a zero inside their DEVINFO field: a text that fills the record's field loses its last
// character.
void record_to_devinfo(const device_record& record, DEVINFO* out);
void devinfo_to_record(const DEVINFO& in, device_record& record);

// The token's command buffer minus the 32 bytes of command overhead; 0 for a token that reports
// no more than that.
std::uint32_t max_command_data(const device_record& record);

// "GetDevInfo": the record is written only when a whole one arrived.
frame::result read_device_record(const frame::device_connection& connection, device_record& record);
frame::result read_device_record(device::device_base* device, device_record& record);

// The token's firmware version (major, minor): the connection's, read from the device record
// only when the connection does not know it yet.
using firmware_version = std::array<std::uint8_t, 2>;
frame::result connection_firmware(frame::device_connection& connection, firmware_version& version);
void remember_firmware(frame::device_connection& connection, const device_record& record);

frame::result get_dev_info(DEVHANDLE device, DEVINFO* info);
frame::result set_label(DEVHANDLE device, const char* label);
frame::result transmit(DEVHANDLE device, const BYTE* command, ULONG command_length, BYTE* answer,
                       ULONG* answer_length);
frame::result dev_auth(DEVHANDLE device, const BYTE* data, ULONG length);
frame::result change_dev_auth_key(DEVHANDLE device, const BYTE* key, ULONG length);

}  // namespace zq5::skf

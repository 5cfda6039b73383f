// SPDX-License-Identifier: Apache-2.0
#include "skf/device_info.h"

#include <cstring>
#include <span>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "frame/handles.h"
#include "frame/status.h"

namespace zq5::skf {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}

frame::device_connection* find_connection(DEVHANDLE handle) {
  return frame::registry().find_device(frame::device_id_of(handle));
}

int copy_record(const apdu::apdu_command& command, std::uint8_t* record) {
  const auto answer = command.response_data();
  if (answer.size() > k_device_record_size) return apdu::cmd_answer_mismatch;
  std::memset(record, 0, k_device_record_size);
  if (!answer.empty()) std::memcpy(record, answer.data(), answer.size());
  return apdu::cmd_ok;
}

// 63Cx from device authentication: x tries left. With none left the key is blocked, which the
// token reports as 6983 from then on: report that code rather than 0, which reads as success.
ULONG auth_failure_status() {
  const int left = frame::retries_left(frame::last_status_word);
  if (left > 0) return static_cast<ULONG>(left);
  if (left == 0) return SAR_PIN_LOCKED;
  return frame::failure_status();
}

}  // namespace

void record_to_devinfo(const std::uint8_t* record, DEVINFO* out) {
  DEVINFO info{};
  info.Version.major = record[0];
  info.Version.minor = record[1];
  std::memcpy(info.Manufacturer, record + 4, 64);
  std::memcpy(info.Issuer, record + 68, 64);
  std::memcpy(info.Label, record + 132, 32);
  std::memcpy(info.SerialNumber, record + k_record_serial, 32);
  info.HWVersion.major = record[196];
  info.HWVersion.minor = record[197];
  info.FirmwareVersion.major = record[198];
  info.FirmwareVersion.minor = record[199];
  info.AlgSymCap = le32(record + 200);
  info.AlgAsymCap = le32(record + 204);
  info.AlgHashCap = le32(record + 208);
  info.DevAuthAlgId = le32(record + 212);
  info.TotalSpace = be32(record + 216);
  info.FreeSpace = be32(record + 220);
  const std::uint32_t max_buffer = static_cast<std::uint32_t>(record[k_record_max_buffer]) << 8 |
                                   record[k_record_max_buffer + 1];
  // A token reporting less than the fixed overheads gets 0, not a wrapped-around size.
  info.MaxBufferSize = max_buffer > 32 ? max_buffer - 32 : 0;
  info.MaxECCBufferSize = max_buffer > 101 ? max_buffer - 101 : 0;
  std::memcpy(out, &info, sizeof info);
}

void devinfo_to_record(const DEVINFO& in, std::uint8_t* record) {
  record[0] = in.Version.major;
  record[1] = in.Version.minor;
  record[2] = in.Version.major;
  record[3] = in.Version.minor;
  std::memcpy(record + 4, in.Manufacturer, 64);
  std::memcpy(record + 68, in.Issuer, 64);
  std::memcpy(record + 132, in.Label, 32);
  std::memcpy(record + k_record_serial, in.SerialNumber, 32);
  record[196] = in.HWVersion.major;
  record[197] = in.HWVersion.minor;
  record[198] = in.FirmwareVersion.major;
  record[199] = in.FirmwareVersion.minor;
  put_le32(record + 200, in.AlgSymCap);
  put_le32(record + 204, in.AlgAsymCap);
  put_le32(record + 208, in.AlgHashCap);
  put_le32(record + 212, in.DevAuthAlgId);
  put_le32(record + 220, in.FreeSpace);
  put_le16(record + 224, in.MaxBufferSize);
  put_le16(record + 226, 1);
  put_le16(record + 228, 2);
}

int read_device_record(const frame::device_connection& connection, std::uint8_t* record) {
  apdu::command_ptr command = apdu::device_commands().get_dev_info();
  const int result = apdu::run_command(connection, *command);
  return result != apdu::cmd_ok ? result : copy_record(*command, record);
}

int read_device_record(device::device_base* device, std::uint8_t* record) {
  apdu::command_ptr command = apdu::device_commands().get_dev_info();
  const int result = apdu::run_command(device, *command);
  return result != apdu::cmd_ok ? result : copy_record(*command, record);
}

ULONG get_dev_info(DEVHANDLE handle, DEVINFO* info) {
  std::uint8_t record[k_device_record_size] = {};
  const frame::device_connection* connection = find_connection(handle);
  if (connection == nullptr || info == nullptr) return SAR_INVALIDPARAMERR;
  if (read_device_record(*connection, record) != apdu::cmd_ok) return frame::failure_status();
  record_to_devinfo(record, info);
  return SAR_OK;
}

ULONG set_label(DEVHANDLE handle, const char* label) {
  const frame::device_connection* connection = find_connection(handle);
  if (connection == nullptr || label == nullptr) return SAR_INVALIDPARAMERR;
  const std::size_t length = strnlen(label, 32);
  if (length >= 32) return SAR_INVALIDPARAMERR;
  apdu::command_ptr command = apdu::device_commands().set_label(std::string_view(label, length));
  if (apdu::run_command(*connection, *command) != apdu::cmd_ok) return frame::failure_status();
  return SAR_OK;
}

ULONG transmit(DEVHANDLE handle, const BYTE* command, ULONG command_length, BYTE* answer,
               ULONG* answer_length) {
  const frame::device_connection* connection = find_connection(handle);
  if (connection == nullptr || command == nullptr || command_length == 0 || answer == nullptr ||
      answer_length == nullptr) {
    return SAR_INVALIDPARAMERR;
  }
  std::uint32_t length = *answer_length;
  if (apdu::raw_transmit(connection->id, command, command_length, answer, &length) != 0) {
    frame::last_status_word = frame::SW_SEND_FAILED;
    return frame::failure_status();
  }
  *answer_length = length;
  return SAR_OK;
}

ULONG dev_auth(DEVHANDLE handle, const BYTE* data, ULONG length) {
  frame::device_connection* connection = find_connection(handle);
  if (connection == nullptr || data == nullptr || length == 0 || !connection->connected) {
    return SAR_INVALIDPARAMERR;
  }
  apdu::command_ptr command = apdu::device_commands().dev_auth(0, std::span(data, length));
  if (apdu::run_command(*connection, *command) != apdu::cmd_ok) return auth_failure_status();
  connection->authenticated = true;
  return SAR_OK;
}

ULONG change_dev_auth_key(DEVHANDLE handle, const BYTE* key, ULONG length) {
  const frame::device_connection* connection = find_connection(handle);
  if (connection == nullptr || key == nullptr || length == 0 || !connection->authenticated) {
    return SAR_INVALIDPARAMERR;
  }
  apdu::command_ptr command = apdu::device_commands().change_dev_auth_key(std::span(key, length));
  if (apdu::run_command(*connection, *command) != apdu::cmd_ok) return auth_failure_status();
  return SAR_OK;
}

}  // namespace zq5::skf

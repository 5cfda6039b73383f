// SPDX-License-Identifier: Apache-2.0
#include "skf/device_info.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "frame/handles.h"
#include "frame/output_buffer.h"
#include "frame/status.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

constexpr std::size_t k_label_field = 32;

result take_record(const apdu::apdu_command& command, device_record& record) {
  // The command's answer shape already holds it to exactly one record.
  const auto answer = command.response_data();
  if (answer.size() != record.size()) return result::fail(failure::bad_answer);
  std::memcpy(record.data(), answer.data(), record.size());
  return result::success();
}

// 63Cx from device authentication: x tries left, reported as the count itself.
result auth_failure(const result& failed) {
  if (failed.why() == failure::token) {
    if (const int left = frame::retries_left(failed.detail()); left >= 0) {
      return result::tries(static_cast<std::uint32_t>(left));
    }
  }
  return failed;
}

// The token pads its text fields with zeros but may fill one to the last byte; DEVINFO promises
// a terminated string, so the text is cut one short of the field and everything after it is zero
// (bytes a token leaves behind its terminator never reach the caller).
void copy_text(char* field, std::size_t width, const std::uint8_t* text) {
  const std::uint8_t* end = std::find(text, text + width - 1, std::uint8_t{0});
  std::memcpy(field, text, static_cast<std::size_t>(end - text));
}

}  // namespace

void record_to_devinfo(const device_record& record, DEVINFO* out) {
  DEVINFO info{};
  info.Version.major = record[0];
  info.Version.minor = record[1];
  copy_text(info.Manufacturer, sizeof info.Manufacturer, &record[4]);
  copy_text(info.Issuer, sizeof info.Issuer, &record[68]);
  copy_text(info.Label, sizeof info.Label, &record[132]);
  copy_text(info.SerialNumber, sizeof info.SerialNumber, &record[k_record_serial]);
  info.HWVersion.major = record[196];
  info.HWVersion.minor = record[197];
  info.FirmwareVersion.major = record[198];
  info.FirmwareVersion.minor = record[199];
  // The capability words lie in the record as the token holds them; no reordering.
  info.AlgSymCap = crypto::get_le32(&record[200]);
  info.AlgAsymCap = crypto::get_le32(&record[204]);
  info.AlgHashCap = crypto::get_le32(&record[208]);
  info.DevAuthAlgId = crypto::get_le32(&record[212]);
  info.TotalSpace = crypto::get_be32(&record[216]);
  info.FreeSpace = crypto::get_be32(&record[220]);
  const std::uint32_t max_buffer = crypto::get_be16(&record[k_record_max_buffer]);
  // A token reporting less than the fixed overheads gets 0, not a wrapped-around size.
  info.MaxBufferSize = max_buffer > 32 ? max_buffer - 32 : 0;
  info.MaxECCBufferSize = max_buffer > 101 ? max_buffer - 101 : 0;
  std::memcpy(out, &info, sizeof info);
}

void devinfo_to_record(const DEVINFO& in, device_record& record) {
  record[0] = in.Version.major;
  record[1] = in.Version.minor;
  record[2] = in.Version.major;
  record[3] = in.Version.minor;
  std::memcpy(&record[4], in.Manufacturer, 64);
  std::memcpy(&record[68], in.Issuer, 64);
  std::memcpy(&record[132], in.Label, 32);
  std::memcpy(&record[k_record_serial], in.SerialNumber, 32);
  record[196] = in.HWVersion.major;
  record[197] = in.HWVersion.minor;
  record[198] = in.FirmwareVersion.major;
  record[199] = in.FirmwareVersion.minor;
  crypto::put_le32(in.AlgSymCap, &record[200]);
  crypto::put_le32(in.AlgAsymCap, &record[204]);
  crypto::put_le32(in.AlgHashCap, &record[208]);
  crypto::put_le32(in.DevAuthAlgId, &record[212]);
  crypto::put_le32(in.FreeSpace, &record[220]);
  crypto::put_le16(in.MaxBufferSize, &record[224]);
  crypto::put_le16(1, &record[226]);
  crypto::put_le16(2, &record[228]);
}

std::uint32_t max_command_data(const device_record& record) {
  const std::uint32_t max_buffer = crypto::get_be16(&record[k_record_max_buffer]);
  return max_buffer > 32 ? max_buffer - 32 : 0;
}

result read_device_record(const frame::device_connection& connection, device_record& record) {
  apdu::command_ptr command = apdu::device_commands().get_dev_info();
  if (const result sent = apdu::run_command(connection, *command); !sent) return sent;
  return take_record(*command, record);
}

result read_device_record(device::device_base* device, device_record& record) {
  apdu::command_ptr command = apdu::device_commands().get_dev_info();
  if (const result sent = apdu::run_command(device, *command); !sent) return sent;
  return take_record(*command, record);
}

void remember_firmware(frame::device_connection& connection, const device_record& record) {
  connection.firmware =
      firmware_version{record[k_record_firmware_major], record[k_record_firmware_minor]};
}

result connection_firmware(frame::device_connection& connection, firmware_version& version) {
  if (!connection.firmware) {
    device_record record{};
    if (const result read = read_device_record(connection, record); !read) return read;
    remember_firmware(connection, record);
  }
  version = *connection.firmware;
  return result::success();
}

result get_dev_info(DEVHANDLE handle, DEVINFO* info) {
  const frame::device_connection* connection = frame::find_connection(handle);
  if (connection == nullptr || info == nullptr) return result::fail(failure::invalid_param);
  device_record record{};
  if (const result read = read_device_record(*connection, record); !read) return read;
  record_to_devinfo(record, info);
  return result::success();
}

result set_label(DEVHANDLE handle, const char* label) {
  const frame::device_connection* connection = frame::find_connection(handle);
  if (connection == nullptr || label == nullptr) return result::fail(failure::invalid_param);
  const std::size_t length = strnlen(label, k_label_field);
  // At most 31 bytes; and no empty label: the command carries the label's bytes, and a command
  // with no data cannot say "clear it".
  if (length == 0 || length >= k_label_field) return result::fail(failure::invalid_param);
  // Control characters would be stored but shown cut or garbled by every reader of the label.
  const std::string_view text(label, length);
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
      })) {
    return result::fail(failure::invalid_param);
  }
  apdu::command_ptr command = apdu::device_commands().set_label(text);
  return apdu::run_command(*connection, *command);
}

result transmit(DEVHANDLE handle, const BYTE* command, ULONG command_length, BYTE* answer,
                ULONG* answer_length) {
  const frame::device_connection* connection = frame::find_connection(handle);
  // A null answer buffer is refused rather than answered with a length: the command would
  // already have run on the token.
  if (connection == nullptr || command == nullptr || command_length == 0 || answer == nullptr ||
      answer_length == nullptr) {
    return result::fail(failure::invalid_param);
  }
  std::vector<std::uint8_t> reply;
  if (const result sent =
          apdu::raw_transmit(*connection, std::span(command, command_length), reply);
      !sent) {
    return sent;
  }
  return frame::deliver(reply, answer, answer_length);
}

result dev_auth(DEVHANDLE handle, const BYTE* data, ULONG length) {
  frame::device_connection* connection = frame::find_connection(handle);
  if (connection == nullptr || data == nullptr || length == 0 || !connection->connected) {
    return result::fail(failure::invalid_param);
  }
  apdu::command_ptr command = apdu::device_commands().dev_auth(0, std::span(data, length));
  if (const result sent = apdu::run_command(*connection, *command); !sent) {
    return auth_failure(sent);
  }
  connection->authenticated = true;
  return result::success();
}

result change_dev_auth_key(DEVHANDLE handle, const BYTE* key, ULONG length) {
  const frame::device_connection* connection = frame::find_connection(handle);
  if (connection == nullptr || key == nullptr || length == 0 || !connection->authenticated) {
    return result::fail(failure::invalid_param);
  }
  apdu::command_ptr command = apdu::device_commands().change_dev_auth_key(std::span(key, length));
  return auth_failure(apdu::run_command(*connection, *command));
}

}  // namespace zq5::skf

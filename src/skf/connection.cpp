// SPDX-License-Identifier: Apache-2.0
#include "skf/connection.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "device/device_access.h"
#include "device/device_base.h"
#include "frame/filters.h"
#include "frame/handles.h"
#include "frame/status.h"
#include "skf/device_info.h"

namespace zq5::skf {
namespace {

constexpr std::uint16_t k_oem_label_offset = 128;
constexpr std::uint32_t k_oem_label_length = 128;
constexpr std::size_t k_short_name = 32;
constexpr std::size_t k_short_hw_major = 64;

std::string cut_at_zero(const std::uint8_t* field, std::size_t size) {
  const auto* end = std::find(field, field + size, 0);
  return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

// true when the OEM label filter hides this token.
bool label_rejected(device::device_base* device) {
  apdu::command_ptr command =
      apdu::vendor_commands().read_oem_info(k_oem_label_offset, k_oem_label_length);
  if (apdu::run_command(device, *command) != apdu::cmd_ok) return false;
  std::uint8_t label[k_oem_label_length + 1] = {};
  const auto answer = command->response_data();
  std::memcpy(label, answer.data(), std::min<std::size_t>(answer.size(), k_oem_label_length));
  if (label[0] == 0xFF || label[0] == 0) return false;  // erased or empty
  const std::string filter(frame::oem_label_filter,
                           strnlen(frame::oem_label_filter, frame::k_oem_label_filter_size));
  return filter != "*" && cut_at_zero(label, k_oem_label_length) != filter;
}

void set_transfer_pause(std::uint8_t hw_major) {
  apdu::pre_receive_pause_ms = hw_major < 2 ? 3 : 0;
}

}  // namespace

std::size_t enumerate_devices(std::uint8_t* output, std::size_t capacity,
                              std::uint32_t state_filter) {
  std::size_t written = 0;
  device::device_base* device = device::first_device(state_filter);
  while (device != nullptr) {
    device::device_base* current = device;
    if (device::open_device(current) != 0) {
      device = device::next_device(state_filter);
      continue;
    }
    if (label_rejected(current)) {
      device::close_device(current);
      device::remove_device(current);
      device = device::next_device(state_filter);
      continue;
    }
    std::uint8_t record[k_device_record_size] = {};
    if (read_device_record(current, record) == apdu::cmd_ok) {
      const std::string name = cut_at_zero(record + k_record_serial, 32);
      device::set_device_name(current, name);
      if (written + name.size() + 1 <= capacity) {
        std::memcpy(output + written, name.data(), name.size());
        written += name.size();
        output[written++] = 0;
      }
    }
    device = device::next_device(state_filter);
  }
  return written;
}

ULONG connect_device(frame::device_connection& connection) {
  device::device_base* device = nullptr;
  const int found = device::find_and_open(connection.name, &device);
  if (found != 0) return static_cast<ULONG>(found);
  connection.connected = true;
  device::bind_device(connection, device);
  std::uint8_t record[k_device_record_size] = {};
  if (read_device_record(connection, record) != apdu::cmd_ok) return frame::failure_status();
  const std::uint32_t max_buffer = static_cast<std::uint32_t>(record[k_record_max_buffer]) << 8 |
                                   record[k_record_max_buffer + 1];
  // A token that reports no room beyond the 32-byte command overhead still gets the smallest
  // usable block rather than a zero or wrapped-around size.
  connection.max_command_data =
      std::max(max_buffer > 32 ? max_buffer - 32 : 0U, apdu::k_min_transfer_block);
  std::uint32_t max_transfer = 0;
  const int queried = device::query_max_transfer(device, &max_transfer);
  if (queried == 0) connection.max_transfer = max_transfer;
  apdu::set_transfer_block(connection.max_command_data);
  set_transfer_pause(record[k_record_hw_version]);
  return queried == 0 ? 0 : 2;
}

ULONG enum_dev(char* name_list, ULONG* size) {
  if (size == nullptr) return SAR_INVALIDPARAMERR;
  const std::size_t n = device::count_devices(frame::device_filter);
  if (n == 0) {
    *size = 0;
    return SAR_OK;
  }
  if (name_list == nullptr) {
    // An estimate: room for n names of 32 characters, not the exact length.
    *size = static_cast<ULONG>(n * 32 + 2);
    return SAR_OK;
  }
  std::uint8_t list[k_name_list_buffer + 1] = {};
  std::size_t length = enumerate_devices(list, k_name_list_buffer, device::k_any_state);
  if (length != 0) list[length++] = 0;
  if (*size < length) {
    *size = static_cast<ULONG>(length);
    return SAR_BUFFER_TOO_SMALL;
  }
  std::memcpy(name_list, list, length);
  *size = static_cast<ULONG>(length);
  return SAR_OK;
}

ULONG connect_dev(const char* name, DEVHANDLE* out) {
  if (name == nullptr || *name == '\0' || out == nullptr) return SAR_INVALIDPARAMERR;
  auto connection =
      std::make_unique<frame::device_connection>(std::string_view(name, strnlen(name, 256)));
  ULONG result = connect_device(*connection);
  if (result == 1) {
    // Not known under that name yet: enumerate, which names devices after their serials.
    if (device::count_devices(frame::device_filter) != 0) {
      device::prune_devices();
      std::uint8_t scratch[k_name_list_buffer] = {};
      enumerate_devices(scratch, sizeof scratch, device::k_any_state);
      result = connect_device(*connection);
    }
  }
  if (result == 1 || result == 2) return SAR_DEVICE_REMOVED;
  if (result != 0) return result;
  *out = frame::to_handle(connection->id);
  frame::registry().add(connection.release());
  return SAR_OK;
}

ULONG disconnect_dev(DEVHANDLE handle) {
  frame::device_connection* connection = frame::registry().find_device(frame::device_id_of(handle));
  if (connection == nullptr) return SAR_INVALIDPARAMERR;
  if (!connection->name.empty()) {
    if (device::device_base* device = device::connection_device(*connection)) {
      device::unlock_device(device);
    }
  }
  frame::registry().remove(connection);
  return SAR_OK;
}

ULONG get_dev_state(const char* name, ULONG* state) {
  if (state == nullptr) return SAR_INVALIDPARAMERR;
  *state = DEV_ABSENT_STATE;
  if (name == nullptr) return SAR_OK;
  device::device_base* device = device::find_by_name(std::string_view(name, strnlen(name, 256)));
  if (device == nullptr) return SAR_OK;
  apdu::command_ptr command = apdu::vendor_commands().get_fs_max_cap();
  if (apdu::run_command(device, *command) != apdu::cmd_ok) return SAR_OK;
  const auto answer = command->response_data();
  if (answer.size() >= 4 && (answer[0] | answer[1] | answer[2] | answer[3]) != 0) {
    *state = DEV_PRESENT_STATE;
  }
  return SAR_OK;
}

ULONG add_connected_dev(const char* path, HANDLE handle, DEVHANDLE* out) {
  if (path == nullptr || *path == '\0' || out == nullptr) return SAR_INVALIDPARAMERR;
  const std::string_view text(path, strnlen(path, 256));
  auto connection = std::make_unique<frame::device_connection>(text);
  device::device_base* device = device::add_connected(
      text, static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(handle)));
  if (device == nullptr) return SAR_INVALIDPARAMERR;
  device::bind_device(*connection, device);
  connection->connected = true;
  apdu::command_ptr command = apdu::device_commands().get_short_dev_info();
  const int result = apdu::run_command(*connection, *command);
  std::uint8_t info[k_short_info_size] = {};
  if (result == apdu::cmd_ok) {
    const auto answer = command->response_data();
    std::memcpy(info, answer.data(), std::min(answer.size(), sizeof info));
  } else if (!(result == apdu::cmd_status_refused && frame::last_status_word == 0x6F00)) {
    // 6F00 counts as success with an empty answer; anything else fails the connection.
    return frame::failure_status();
  }
  connection->max_command_data = 1024;
  apdu::set_transfer_block(1024);
  device->set_name(cut_at_zero(info + k_short_name, 32));
  set_transfer_pause(info[k_short_hw_major]);
  *out = frame::to_handle(connection->id);
  frame::registry().add(connection.release());
  return SAR_OK;
}

ULONG get_device_count(DEVHANDLE* devices) {
  const std::size_t n = device::count_devices(frame::device_filter);
  if (devices == nullptr) return static_cast<ULONG>(n);
  frame::registry().clear();
  device::prune_devices();
  ULONG written = 0;
  for (device::device_base* device = device::first_device(device::k_any_state); device != nullptr;
       device = device::next_device(device::k_any_state)) {
    // Opened here so that the handle can be used at once; an unopened device would fail its
    // first exchange and be taken for unplugged.
    device::open_device(device);
    auto connection = std::make_unique<frame::device_connection>(device, device->instance());
    devices[written++] = frame::to_handle(connection->id);
    frame::registry().add(connection.release());
  }
  return written;
}

}  // namespace zq5::skf

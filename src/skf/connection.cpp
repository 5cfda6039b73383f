// SPDX-License-Identifier: Apache-2.0
#include "skf/connection.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "device/device_access.h"
#include "device/device_base.h"
#include "frame/filters.h"
#include "frame/handles.h"
#include "frame/mutex.h"
#include "frame/output_buffer.h"
#include "frame/status.h"
#include "skf/device_info.h"
#include "skf/device_lock.h"
#include "skf/session_key_lifetime.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

constexpr std::uint16_t k_oem_label_offset = 128;
constexpr std::uint32_t k_oem_label_length = 128;
constexpr std::size_t k_short_name = 32;
constexpr std::size_t k_short_hw_major = 64;
constexpr std::size_t k_serial_field = 32;
// The connection's command buffer when a handle is adopted without a device record.
constexpr std::uint32_t k_adopted_command_data = 1024;
// Token names the interface carries are at most this long.
constexpr std::size_t k_max_name = 256;

std::string cut_at_zero(std::span<const std::uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), 0);
  return std::string(field.begin(), end);
}

// true when the OEM label filter hides this token.
bool label_rejected(device::device_base* device) {
  apdu::command_ptr command =
      apdu::vendor_commands().read_oem_info(k_oem_label_offset, k_oem_label_length);
  if (!apdu::run_command(device, *command)) return false;
  const auto label = command->response_data();
  if (label.empty() || label[0] == 0xFF || label[0] == 0) return false;  // erased or empty
  const std::string filter(frame::oem_label_filter,
                           strnlen(frame::oem_label_filter, frame::k_oem_label_filter_size));
  return filter != "*" && cut_at_zero(label) != filter;
}

// Hardware 1.x needs a pause before its answer can be read.
std::uint32_t pause_for_hardware(std::uint8_t hw_major) {
  return hw_major < 2 ? 3 : 0;
}

std::string_view bounded(const char* text) {
  return std::string_view(text, strnlen(text, k_max_name));
}

}  // namespace

std::vector<named_device> enumerate_listed(const std::vector<device::listed_device>& devices) {
  std::vector<named_device> named;
  for (const device::listed_device& entry : devices) {
    // An exchange with an earlier token may have found this one gone and pruned it.
    device::device_base* device = device::still_listed(entry);
    if (device == nullptr || device::open_device(device) != 0) continue;
    // A token that does not even answer INQUIRY (hung, or its process stopped) is passed over
    // at once rather than waited on for every command of the enumeration.
    if (device->is_gone() != 0 || label_rejected(device)) {
      // The label's exchange may have found the token gone and destroyed its object.
      if (device::device_base* rejected = device::still_listed(entry)) {
        device::close_device(rejected);
        device::remove_device(rejected);
      }
      continue;
    }
    device_record record{};
    // Looked up again after every exchange, which may have destroyed the object.
    device = device::still_listed(entry);
    if (device == nullptr || !read_device_record(device, record)) continue;
    device = device::still_listed(entry);
    if (device == nullptr) continue;
    const std::string serial =
        cut_at_zero(std::span<const std::uint8_t>(&record[k_record_serial], k_serial_field));
    // An empty name would end every multi-string reader's list early.
    if (!serial.empty()) device::set_device_name(device, serial);
    named.push_back({entry.instance, device->name()});
  }
  return named;
}

std::string enumerate_devices(std::uint32_t state_filter) {
  std::string names;
  for (const named_device& found : enumerate_listed(device::snapshot_devices(state_filter))) {
    names += found.name;
    names += '\0';
  }
  return names;
}

device::device_base* find_named_device(std::string_view name) {
  if (device::device_base* known = device::find_by_name(name)) return known;
  if (device::count_devices(frame::device_filter) == 0) return nullptr;
  enumerate_devices(device::k_any_state);
  return device::find_by_name(name);
}

result connect_device(frame::device_connection& connection, device::device_base* device) {
  if (device::open_device(device) != 0) return result::fail(failure::device_removed);
  connection.connected = true;
  device::bind_device(connection, device);
  device_record record{};
  if (const result read = read_device_record(connection, record); !read) return read;
  remember_firmware(connection, record);
  // Through the connection from here on: the object is used only while it is still listed.
  device = device::connection_device(connection);
  if (device == nullptr) return result::fail(failure::device_removed);
  device->set_transfer_block(max_command_data(record));
  connection.max_command_data = device->transfer_block();
  device->set_pre_receive_pause_ms(pause_for_hardware(record[k_record_hw_version]));
  std::uint32_t max_transfer = 0;
  if (device::query_max_transfer(device, &max_transfer) != 0) {
    return result::fail(failure::device_removed);
  }
  connection.max_transfer = max_transfer;
  return result::success();
}

result enum_dev(char* name_list, ULONG* size) {
  if (size == nullptr) return result::fail(failure::invalid_param);
  const std::size_t n = device::count_devices(frame::device_filter);
  if (n == 0) {
    *size = 0;
    return result::success();
  }
  // The size query enumerates too: only the tokens' own names give the exact length, and a
  // caller who allocates what it was told must get the list on the next call.
  std::string list = enumerate_devices(device::k_any_state);
  if (!list.empty()) list += '\0';  // the list ends with an empty name
  return frame::deliver(std::span(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()),
                        name_list, size);
}

result connect_dev(const char* name, DEVHANDLE* out) {
  if (name == nullptr || *name == '\0' || out == nullptr) {
    return result::fail(failure::invalid_param);
  }
  auto connection = std::make_unique<frame::device_connection>(bounded(name));
  device::device_base* device = find_named_device(connection->name);
  if (device == nullptr) return result::fail(failure::device_removed);
  if (const result connected = connect_device(*connection, device); !connected) return connected;
  *out = frame::to_handle(connection->id);
  frame::registry().add(connection.release());
  return result::success();
}

result disconnect_dev(DEVHANDLE handle) {
  frame::device_connection* connection = frame::find_connection(handle);
  if (connection == nullptr) return result::fail(failure::invalid_param);
  // Neither session keys nor a lock are left on the token by a handle that no longer exists.
  release_keys(*connection);
  release_connection_holds(*connection);
  frame::registry().remove(connection);
  return result::success();
}

result get_dev_state(const char* name, ULONG* state) {
  if (state == nullptr) return result::fail(failure::invalid_param);
  *state = DEV_ABSENT_STATE;
  if (name == nullptr || *name == '\0') return result::success();
  device::device_base* device = find_named_device(bounded(name));
  if (device == nullptr) return result::success();
  if (!device->is_open() && device::open_device(device) != 0) return result::success();
  apdu::command_ptr command = apdu::vendor_commands().get_fs_max_cap();
  if (!apdu::run_command(device, *command)) return result::success();
  if (crypto::get_be32(command->response_data().data()) != 0) *state = DEV_PRESENT_STATE;
  return result::success();
}

result add_connected_dev(const char* path, HANDLE handle, DEVHANDLE* out) {
  if (path == nullptr || *path == '\0' || out == nullptr) {
    return result::fail(failure::invalid_param);
  }
  const std::string_view text = bounded(path);
  auto connection = std::make_unique<frame::device_connection>(text);
  device::device_base* device = device::add_connected(
      text, static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(handle)));
  if (device == nullptr) return result::fail(failure::invalid_param);
  device::bind_device(*connection, device);
  connection->connected = true;
  apdu::command_ptr command = apdu::device_commands().get_short_dev_info();
  const result read = apdu::run_command(*connection, *command);
  // 6F00 counts as success with an empty answer; anything else fails the connection, and the
  // device made for it goes with it (the exchange may have pruned it already).
  const bool empty_answer = read.why() == failure::token && read.detail() == 0x6F00;
  if (!read && !empty_answer) {
    if (device::device_base* made = device::connection_device(*connection)) {
      device::remove_device(made);
    }
    return read;
  }
  device = device::connection_device(*connection);
  if (device == nullptr) return result::fail(failure::device_removed);
  connection->max_command_data = k_adopted_command_data;
  device->set_transfer_block(k_adopted_command_data);
  if (read) {
    const auto info = command->response_data();
    const std::string name = cut_at_zero(info.subspan(k_short_name, k_serial_field));
    if (!name.empty()) device->set_name(name);
    device->set_pre_receive_pause_ms(pause_for_hardware(info[k_short_hw_major]));
  } else {
    device->set_pre_receive_pause_ms(pause_for_hardware(0));
  }
  *out = frame::to_handle(connection->id);
  frame::registry().add(connection.release());
  return result::success();
}

result last_lock_holder(ULONG* process_id) {
  if (process_id == nullptr) return result::fail(failure::invalid_param);
  *process_id = static_cast<ULONG>(frame::call_mutex_holder());
  return result::success();
}

ULONG get_device_count(DEVHANDLE* devices) {
  // The array has no length: callers size it by a count taken without an array first. A token
  // that arrives between the two calls must not be written past its end, so the filling call
  // writes at most what the last count reported (all there are when nothing was counted yet).
  const std::optional<std::size_t> counted = device::last_device_count();
  const std::size_t n = device::count_devices(frame::device_filter);
  if (devices == nullptr) return static_cast<ULONG>(n);
  const std::size_t room = counted.value_or(n);
  // Every handle issued so far ends here, as if each connection were disconnected.
  frame::registry().for_each([](frame::device_connection& c) {
    release_keys(c);
    release_connection_holds(c);
  });
  frame::registry().clear();
  device::prune_devices();
  ULONG written = 0;
  for (const device::listed_device& entry : device::snapshot_devices(device::k_any_state)) {
    device::device_base* device = device::still_listed(entry);
    if (device == nullptr) continue;
    if (written == room) break;
    // Opened here so that the handle can be used at once; an unopened device would fail its
    // first exchange and be taken for unplugged.
    device::open_device(device);
    auto connection = std::make_unique<frame::device_connection>(device, device->instance());
    device::bind_device(*connection, device);
    devices[written++] = frame::to_handle(connection->id);
    frame::registry().add(connection.release());
  }
  return written;
}

}  // namespace zq5::skf

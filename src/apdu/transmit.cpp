// SPDX-License-Identifier: Apache-2.0
#include "apdu/transmit.h"

#include <chrono>
#include <thread>
#include <vector>

#include "device/device_access.h"
#include "device/device_base.h"
#include "frame/handles.h"
#include "frame/status.h"

namespace zq5::apdu {

std::uint32_t transfer_block_size = 1024;
std::uint32_t pre_receive_pause_ms = 4;

namespace {

void sleep_ms(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

device::device_base* device_for(std::uint32_t device_id) {
  const frame::device_connection* connection = frame::registry().find_device(device_id);
  return connection != nullptr ? device::connection_device(*connection) : nullptr;
}

// Finds the device object again before every attempt: an exchange may prune it.
template <typename Lookup>
int exchange(Lookup&& lookup, apdu_command& command, std::uint32_t* status_word);

int judge(int transmitted, const apdu_command& command, bool accept_more) {
  if (transmitted != tx_ok) return cmd_transmit_failed;
  const std::uint32_t sw = command.status_word();
  if (sw == frame::SW_SUCCESS || (accept_more && sw == frame::SW_MORE_ENTRIES)) return cmd_ok;
  return cmd_status_refused;
}

}  // namespace

void set_transfer_block(std::uint32_t max_command_data) {
  transfer_block_size =
      max_command_data < k_min_transfer_block ? k_min_transfer_block : max_command_data;
}

int transmit_apdu(std::uint32_t device_id, apdu_command& command, std::uint32_t* status_word) {
  return exchange([device_id] { return device_for(device_id); }, command, status_word);
}

int transmit_apdu(device::device_base* target, apdu_command& command, std::uint32_t* status_word) {
  const std::uint64_t instance = target != nullptr ? target->instance() : 0;
  return exchange(
      [target, instance]() -> device::device_base* {
        return target != nullptr && device::is_listed(target) && target->instance() == instance
                   ? target
                   : nullptr;
      },
      command, status_word);
}

namespace {

template <typename Lookup>
int exchange(Lookup&& lookup, apdu_command& command, std::uint32_t* status_word) {
  std::uint32_t scratch = 0;
  std::uint32_t& cell = status_word != nullptr ? *status_word : scratch;
  std::uint32_t length = 0;
  if (command.encode(nullptr, &length) != APDU_OK || length == 0) {
    cell = frame::SW_ENCODE_FAILED;
    return tx_no_length;
  }
  std::vector<std::uint8_t> encoded(length);
  if (command.encode(encoded.data(), &length) != APDU_OK) {
    cell = frame::SW_ENCODE_FAILED;
    return tx_encode_failed;
  }
  std::vector<std::uint8_t> answer(k_answer_buffer);
  std::uint32_t answer_length = 0;
  bool complete = false;
  for (int attempt = 0; attempt < k_attempts && !complete; ++attempt) {
    if (attempt != 0) sleep_ms(k_retry_pause_ms);
    device::device_base* device = lookup();
    if (device != nullptr) {
      device->set_timeout(command.timeout());
      if (device->send(encoded.data(), length) != 0) {
        cell = frame::SW_SEND_FAILED;
      } else {
        if (pre_receive_pause_ms > 0) sleep_ms(pre_receive_pause_ms);
        answer_length = k_answer_buffer;
        if (device->receive(answer.data(), &answer_length) != 0) {
          cell = frame::SW_RECEIVE_FAILED;
        } else {
          cell = frame::SW_SUCCESS;
          complete = true;
          break;
        }
      }
    }
    device = lookup();
    if (device == nullptr) {
      cell = frame::SW_SEND_FAILED;
      return tx_no_device;
    }
    if (device->is_gone() != 0) {
      device->close();
      device->set_state(device::state_removed);
      device::prune_devices();
      cell = frame::SW_SEND_FAILED;
      return tx_no_device;
    }
  }
  if (!complete) return tx_transport_failed;
  if (command.parse_response(answer.data(), answer_length) != APDU_OK) {
    cell = frame::SW_SHORT_RESPONSE;
    return tx_short_answer;
  }
  cell = command.status_word();
  return tx_ok;
}

}  // namespace

int raw_transmit(std::uint32_t device_id, const std::uint8_t* command, std::uint32_t length,
                 std::uint8_t* answer, std::uint32_t* answer_length) {
  device::device_base* device = device_for(device_id);
  if (device == nullptr) return 1;
  if (device->send(command, length) != 0) return 2;
  if (device->receive(answer, answer_length) != 0) return 3;
  return 0;
}

int run_command(const frame::device_connection& connection, apdu_command& command,
                bool accept_more) {
  // By the connection's own device binding: a connection is used before it is registered.
  return judge(
      transmit_apdu(device::connection_device(connection), command, &frame::last_status_word),
      command, accept_more);
}

int run_command(device::device_base* device, apdu_command& command, bool accept_more) {
  return judge(transmit_apdu(device, command, &frame::last_status_word), command, accept_more);
}

int run_chained(const frame::device_connection& connection, apdu_command& header,
                std::span<const std::uint8_t> payload) {
  header.set_chain();
  const int sent = run_command(connection, header);
  if (sent != cmd_ok) return sent;
  const std::size_t block = transfer_block_size;
  for (std::size_t offset = 0; offset < payload.size(); offset += block) {
    const std::size_t piece = std::min(block, payload.size() - offset);
    command_ptr part = apdu_command::clone_with_data(header, payload.data() + offset,
                                                     static_cast<std::uint32_t>(piece));
    if (offset + piece < payload.size()) {
      part->set_chain();
    } else {
      part->clear_chain();
    }
    const int result = run_command(connection, *part);
    if (result != cmd_ok) return result;
  }
  return cmd_ok;
}

}  // namespace zq5::apdu

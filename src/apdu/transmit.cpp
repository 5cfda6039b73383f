// SPDX-License-Identifier: Apache-2.0
#include "apdu/transmit.h"

#include <chrono>
#include <thread>

#include "device/device_access.h"
#include "device/device_base.h"
#include "frame/handles.h"
#include "frame/status.h"

namespace zq5::apdu {
namespace {

void sleep_ms(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The object itself while it is still listed as that very object (a pruned object's address may
// be reused by a newer one).
device::device_base* still_listed(device::device_base* target, std::uint64_t instance) {
  return target != nullptr && device::is_listed(target) && target->instance() == instance ? target
                                                                                          : nullptr;
}

frame::result judge(transmit_result transmitted, const apdu_command& command, more_entries more) {
  if (transmitted != transmit_result::ok) return frame::result::token(frame::last_status_word);
  const std::uint32_t sw = command.status_word();
  const bool accepted =
      sw == frame::SW_SUCCESS || (more == more_entries::accepted && sw == frame::SW_MORE_ENTRIES);
  if (!accepted) return frame::result::token(sw);
  if (!command.expected_answer().fits(command.response_data().size())) {
    return frame::result::fail(frame::failure::bad_answer);
  }
  return frame::result::success();
}

}  // namespace

transmit_result transmit_apdu(device::device_base* target, apdu_command& command,
                              std::uint32_t* status_word) {
  std::uint32_t scratch = 0;
  std::uint32_t& cell = status_word != nullptr ? *status_word : scratch;
  // A pointer that is no longer listed may point at freed memory: it is never read.
  const std::uint64_t instance =
      target != nullptr && device::is_listed(target) ? target->instance() : 0;
  std::uint32_t length = 0;
  if (command.encode(nullptr, &length) != APDU_OK || length == 0) {
    cell = frame::SW_ENCODE_FAILED;
    return transmit_result::encode_failed;
  }
  memory::wiped_bytes encoded(length);
  if (command.encode(encoded.data(), &length) != APDU_OK) {
    cell = frame::SW_ENCODE_FAILED;
    return transmit_result::encode_failed;
  }
  memory::wiped_bytes answer(k_answer_buffer);
  std::uint32_t answer_length = 0;
  bool complete = false;
  for (int attempt = 0; attempt < k_attempts && !complete; ++attempt) {
    if (attempt != 0) sleep_ms(k_retry_pause_ms);
    if (device::device_base* device = still_listed(target, instance)) {
      device->set_timeout(command.timeout());
      if (device->send(encoded.data(), length) != 0) {
        cell = frame::SW_SEND_FAILED;
      } else {
        // Each token's own pause: older hardware needs time before its answer can be read.
        if (const std::uint32_t pause = device->pre_receive_pause_ms(); pause > 0) sleep_ms(pause);
        answer_length = k_answer_buffer;
        if (device->receive(answer.data(), &answer_length) != 0) {
          cell = frame::SW_RECEIVE_FAILED;
        } else {
          complete = true;
          break;
        }
      }
    }
    device::device_base* device = still_listed(target, instance);
    if (device == nullptr) {
      cell = frame::SW_SEND_FAILED;
      return transmit_result::no_device;
    }
    if (device->is_gone() != 0) {
      device->close();
      device->set_state(device::state_removed);
      device::prune_devices();
      cell = frame::SW_SEND_FAILED;
      return transmit_result::no_device;
    }
  }
  if (!complete) return transmit_result::transport_failed;
  if (command.parse_response(answer.data(), answer_length) != APDU_OK) {
    cell = frame::SW_SHORT_RESPONSE;
    return transmit_result::short_answer;
  }
  cell = command.status_word();
  return transmit_result::ok;
}

frame::result run_command(const frame::device_connection& connection, apdu_command& command,
                          more_entries more) {
  // By the connection's own device binding: a connection is used before it is registered.
  return run_command(device::connection_device(connection), command, more);
}

frame::result run_command(device::device_base* device, apdu_command& command, more_entries more) {
  return judge(transmit_apdu(device, command, &frame::last_status_word), command, more);
}

frame::result run_chained(const frame::device_connection& connection, apdu_command& header,
                          std::span<const std::uint8_t> payload) {
  device::device_base* device = device::connection_device(connection);
  if (device == nullptr) {
    frame::last_status_word = frame::SW_SEND_FAILED;
    return frame::result::token(frame::SW_SEND_FAILED);
  }
  const std::size_t block = device->transfer_block();
  header.set_chain();
  if (const frame::result sent = run_command(device, header); !sent) return sent;
  for (std::size_t offset = 0; offset < payload.size(); offset += block) {
    const std::size_t piece = std::min(block, payload.size() - offset);
    command_ptr part = apdu_command::clone_with_data(header, payload.data() + offset,
                                                     static_cast<std::uint32_t>(piece));
    if (offset + piece < payload.size()) {
      part->set_chain();
    } else {
      part->clear_chain();
    }
    if (const frame::result done = run_command(device, *part); !done) return done;
  }
  return frame::result::success();
}

frame::result raw_transmit(const frame::device_connection& connection,
                           std::span<const std::uint8_t> command,
                           std::vector<std::uint8_t>& answer) {
  device::device_base* device = device::connection_device(connection);
  std::uint32_t length = k_answer_buffer;
  answer.assign(length, 0);
  if (device == nullptr || command.size() > 0xFFFF ||
      device->send(command.data(), static_cast<std::uint32_t>(command.size())) != 0 ||
      device->receive(answer.data(), &length) != 0) {
    answer.clear();
    frame::last_status_word = frame::SW_SEND_FAILED;
    return frame::result::token(frame::SW_SEND_FAILED);
  }
  answer.resize(length);
  return frame::result::success();
}

}  // namespace zq5::apdu

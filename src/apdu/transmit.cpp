// SPDX-License-Identifier: Apache-2.0
#include "apdu/transmit.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "device/device_access.h"
#include "device/device_base.h"
#include "device/device_lock.h"
#include "frame/handles.h"
#include "frame/status.h"

namespace zq5::apdu {
namespace {

void sleep_ms(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Commands that change nothing on the token, and whose answer does not depend on having been
// asked before (no list answered in pages, where each request moves on): sending one again
// after its answer was lost twice is harmless. Every other command reaches the token at most
// once per call. "GenRandom" counts: each challenge replaces the one before, and the host keeps
// the last one.
struct repeatable_command {
  std::uint8_t cla;
  std::uint8_t ins;
};
constexpr repeatable_command k_repeatable[] = {
    {0x80, 0x04},  // GetDevInfo, GetShortDevInfo
    {0x80, 0x14},  // GetPinInfo
    {0x80, 0x36},  // GetFileInfo
    {0x80, 0x38},  // ReadFile
    {0x80, 0x4A},  // GetContainerInfo
    {0x80, 0x50},  // GenRandom
    {0x80, 0x88},  // ExportPublicKey
    {0xC0, 0x02},  // GetFSMaxCap
    {0xC0, 0x04},  // GetRawHWSN
    {0xC0, 0x0A},  // ReadOemInfo
    {0xC0, 0x82},  // ExportExtRSAPubKey, ExportExtSM2PubKey
};

frame::result judge(transmit_result transmitted, const apdu_command& command, more_entries more) {
  if (transmitted == transmit_result::turn_refused) {
    return frame::result::fail(frame::failure::lock_timed_out);
  }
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

// A chained piece never matches: its CLA carries the chaining bit.
bool safe_to_repeat(const apdu_command& command) {
  return std::any_of(std::begin(k_repeatable), std::end(k_repeatable),
                     [&](const repeatable_command& r) {
                       return r.cla == command.cla() && r.ins == command.ins();
                     });
}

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
  if (instance != 0 && !device::take_turn(*target)) {
    cell = frame::SW_SEND_FAILED;
    return transmit_result::turn_refused;
  }
  memory::wiped_bytes answer(k_answer_buffer);
  std::uint32_t answer_length = 0;
  const bool repeatable = safe_to_repeat(command);
  // Once the token has the command, an attempt only reads its answer again: the token keeps the
  // answer of its last command for a repeated read, and a command it ran must not run twice.
  bool delivered = false;
  int failed_reads = 0;  // reads of the delivered command that failed
  bool uncertain = false;
  bool complete = false;
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    if (attempt != 0) sleep_ms(k_retry_pause_ms);
    if (device::device_base* device = device::still_listed({target, instance})) {
      device->set_timeout(command.timeout());
      if (!delivered) {
        const int sent = device->send(encoded.data(), length);
        if (sent == device::send_delivered) {
          delivered = true;
          failed_reads = 0;
          // Each token's own pause: older hardware needs time before its answer can be read.
          if (const std::uint32_t pause = device->pre_receive_pause_ms(); pause > 0) {
            sleep_ms(pause);
          }
        } else {
          cell = frame::SW_SEND_FAILED;
          // Whether the token ran it is unknown: sending it again might run it twice, and a
          // read might bring the answer of the command before it.
          uncertain = sent != device::send_not_delivered && !repeatable;
        }
      }
      if (delivered) {
        answer_length = k_answer_buffer;
        if (device->receive(answer.data(), &answer_length) == 0) {
          complete = true;
          break;
        }
        cell = frame::SW_RECEIVE_FAILED;
        // A command that changes nothing may be sent again once its answer could not be read
        // twice (a token that lost it); any other is only ever read again.
        if (repeatable && ++failed_reads >= 2) delivered = false;
      }
    }
    device::device_base* device = device::still_listed({target, instance});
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
    if (uncertain) break;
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
  // Every piece finds the device object through the connection again: an exchange that finds
  // the token gone destroys it.
  header.set_chain();
  if (const frame::result sent = run_command(connection, header); !sent) return sent;
  for (std::size_t offset = 0; offset < payload.size(); offset += block) {
    const std::size_t piece = std::min(block, payload.size() - offset);
    command_ptr part = apdu_command::clone_with_data(header, payload.data() + offset,
                                                     static_cast<std::uint32_t>(piece));
    if (offset + piece < payload.size()) {
      part->set_chain();
    } else {
      part->clear_chain();
    }
    if (const frame::result done = run_command(connection, *part); !done) return done;
  }
  return frame::result::success();
}

frame::result raw_transmit(const frame::device_connection& connection,
                           std::span<const std::uint8_t> command,
                           std::vector<std::uint8_t>& answer) {
  device::device_base* device = device::connection_device(connection);
  std::uint32_t length = k_answer_buffer;
  answer.assign(length, 0);
  // The device's default wait, not whatever time-out the last command left behind (a fresh
  // device's first one, or a key generation's).
  if (device != nullptr) device->set_timeout(0);
  if (device != nullptr) {
    if (const frame::result turn = device::take_turn(*device); !turn) {
      answer.clear();
      frame::last_status_word = frame::SW_SEND_FAILED;
      return turn;
    }
  }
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

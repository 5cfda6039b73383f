// SPDX-License-Identifier: Apache-2.0
// The exchange: an encoded command to a device object and its answer back, with retries, the
// gone-token path and the process-wide transfer settings; chaining and the command shape.
#pragma once

#include <cstdint>
#include <span>

#include "apdu/apdu_command.h"

namespace zq5::frame {
struct device_connection;
}
namespace zq5::device {
class device_base;
}

namespace zq5::apdu {

// Data bytes per piece of chained commands and chunked transfers, and the pause before reading
// an answer: both set by the most recent connection.
extern std::uint32_t transfer_block_size;
extern std::uint32_t pre_receive_pause_ms;
// Blocks are never smaller than this, whatever a token reports.
inline constexpr std::uint32_t k_min_transfer_block = 16;
inline constexpr std::uint32_t k_answer_buffer = 2048;
inline constexpr int k_attempts = 3;
inline constexpr std::uint32_t k_retry_pause_ms = 200;

// transmit_apdu results.
enum transmit_result : int {
  tx_ok = 0,
  tx_no_length = 1,
  tx_encode_failed = 2,
  tx_no_device = 3,
  tx_short_answer = 6,
  tx_transport_failed = 7,
};

// Sends the command to the device of the connection with that id and reads its answer into
// the command; the status word (or a local one) goes to *status_word.
int transmit_apdu(std::uint32_t device_id, apdu_command& command, std::uint32_t* status_word);
// The same exchange with a device object that no connection holds yet (enumeration).
int transmit_apdu(device::device_base* device, apdu_command& command, std::uint32_t* status_word);

// The caller's bytes unchanged to the device and the answer unchanged back: 0, 1 no device,
// 2 sending failed, 3 reading failed. *answer_length: capacity in, length out.
int raw_transmit(std::uint32_t device_id, const std::uint8_t* command, std::uint32_t length,
                 std::uint8_t* answer, std::uint32_t* answer_length);

// Command function results.
enum command_result : int {
  cmd_ok = 0,
  cmd_transmit_failed = 1,
  cmd_status_refused = 2,
  cmd_answer_mismatch = 3,
};

// Exchanges the command over the connection and judges its status word (9000, and 6A9E when
// more entries may follow). Does not look at the answer.
int run_command(const frame::device_connection& connection, apdu_command& command,
                bool accept_more = false);
int run_command(device::device_base* device, apdu_command& command, bool accept_more = false);

// Sends the header, then the payload in pieces of transfer_block_size bytes, chained; the
// first failure ends the chain.
int run_chained(const frame::device_connection& connection, apdu_command& header,
                std::span<const std::uint8_t> payload);

// Sets the process-wide block size from a token's maximum command buffer, never below the
// minimum (a token that reports 32 or less would otherwise give no usable block).
void set_transfer_block(std::uint32_t max_command_data);

}  // namespace zq5::apdu

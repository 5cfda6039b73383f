// SPDX-License-Identifier: Apache-2.0
// The exchange: an encoded command to a device object and its answer back, with retries and the
// gone-token path; the judging of status words and answer lengths; chaining.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "apdu/apdu_command.h"
#include "frame/result.h"

namespace zq5::frame {
struct device_connection;
}
namespace zq5::device {
class device_base;
}

namespace zq5::apdu {

inline constexpr std::uint32_t k_answer_buffer = 2048;
inline constexpr int k_attempts = 3;
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
// Fuzz builds only (ZQ5_FUZZ): a scripted token that runs out of answers fails every read, and
// the pause would then take most of each input's time. The real token needs the pause.
inline constexpr std::uint32_t k_retry_pause_ms = 0;
#else
inline constexpr std::uint32_t k_retry_pause_ms = 200;
#endif

enum class transmit_result : std::uint8_t {
  ok,
  encode_failed,
  no_device,         // not listed (any more), or found gone and pruned
  short_answer,      // fewer than the two status-word bytes
  transport_failed,  // every attempt failed
  turn_refused,      // another process held the token for the whole lock time-out: not sent
};

// Sends the command to the device object and reads its answer into the command; the status word
// (or a local one) goes to *status_word. The object is looked up in the device list before every
// attempt, since an exchange may prune it.
//
// Three attempts, k_retry_pause_ms apart, and a command the token took is never sent again: an
// attempt after a delivered command only reads its answer again, which relies on the token
// keeping the answer of its last command for a repeated read (the virtual token does). What
// never reached the token is sent again; a command that changes nothing on the token (a read or
// a query) is also sent again once its answer could not be read twice. A command whose arrival
// is unknown and that may not be repeated ends the exchange (SW_SEND_FAILED).
transmit_result transmit_apdu(device::device_base* device, apdu_command& command,
                              std::uint32_t* status_word);

// Whether the command changes nothing on the token, so that running it twice is harmless.
bool safe_to_repeat(const apdu_command& command);

// Whether 6A9E (more entries follow, a list answered in pages) counts as success.
enum class more_entries : bool { refused, accepted };

// Exchanges the command and judges it: success for 9000 (and 6A9E when accepted) with an answer
// of the length its builder states; a failure carrying the status word otherwise. The status
// word also lands in last_status_word.
frame::result run_command(const frame::device_connection& connection, apdu_command& command,
                          more_entries more = more_entries::refused);
// The same with a device object no connection holds yet (enumeration).
frame::result run_command(device::device_base* device, apdu_command& command,
                          more_entries more = more_entries::refused);

// Sends the header, then the payload in pieces of the device's transfer block, chained; the
// first failure ends the chain.
frame::result run_chained(const frame::device_connection& connection, apdu_command& header,
                          std::span<const std::uint8_t> payload);

// The caller's bytes unchanged to the device and the answer (data and status word) unchanged
// back, without retry or pause. A failure leaves SW_SEND_FAILED.
frame::result raw_transmit(const frame::device_connection& connection,
                           std::span<const std::uint8_t> command,
                           std::vector<std::uint8_t>& answer);

}  // namespace zq5::apdu

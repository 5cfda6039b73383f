// SPDX-License-Identifier: Apache-2.0
// What a worker reports: success or why it failed. Workers never pick status codes themselves;
// to_status turns a result into one, in one place.
#pragma once

#include <cstdint>

#include "zelvar_q5/skf_types.h"

namespace zq5::frame {

enum class failure : std::uint8_t {
  none,
  invalid_param,     // a missing or out-of-range argument, an unknown device handle
  invalid_handle,    // an unknown application, container, key, MAC or digest handle
  buffer_too_small,  // the caller's buffer is shorter than the result
  device_removed,    // the named token is not present
  token,             // the exchange failed or the token refused: its status word decides
  bad_answer,        // the token said 9000 but its answer is not what the command returns
  tries_left,        // 63Cx: a wrong cryptogram, x tries left
  wrong_pin,         // 63Cx from a PIN command: x tries left, none left when x is 0
  name_length,       // a name longer than its field
  data_length,       // a length or offset the command cannot carry
  modulus_length,    // an SM2 digest that is not 32 bytes long
  out_of_memory,
  lock_timed_out,   // another caller held the machine-wide lock for the whole time-out
  lock_unusable,    // the machine-wide lock cannot be used safely: the call does not run
  not_held,         // a release of a token lock that the calling thread does not hold
  cancelled,        // a wait for device events was cancelled
  not_initialized,  // a cipher Update or Final without its Init, or after a failed one
  digest_busy,      // the token's one digest state is another session's, from any connection
  failed,
};

class [[nodiscard]] result {
 public:
  constexpr result() = default;

  static constexpr result success() { return {}; }
  static constexpr result fail(failure why) { return result(why, 0); }
  // A refusal or transport failure with the status word (or local status word) it left.
  static constexpr result token(std::uint32_t status_word) {
    return result(failure::token, status_word);
  }
  static constexpr result tries(std::uint32_t left) { return result(failure::tries_left, left); }
  static constexpr result wrong_pin(std::uint32_t left) { return result(failure::wrong_pin, left); }

  constexpr bool ok() const { return why_ == failure::none; }
  constexpr explicit operator bool() const { return ok(); }
  constexpr failure why() const { return why_; }
  // The status word of a token failure, the count of a tries_left or wrong_pin failure.
  constexpr std::uint32_t detail() const { return detail_; }

 private:
  constexpr result(failure why, std::uint32_t detail) : why_(why), detail_(detail) {}

  failure why_ = failure::none;
  std::uint32_t detail_ = 0;
};

// The status code of a result. A token failure maps its status word and is never SAR_OK, even
// for a 9000 that came with an unusable answer; 63C0 (no tries left) gives SAR_PIN_LOCKED, since
// a count of 0 would read as success.
ULONG to_status(const result& outcome);

}  // namespace zq5::frame

// SPDX-License-Identifier: Apache-2.0
// Status codes, the process-wide last status word and its mapping to a status code.
#pragma once

#include <cstdint>

#include "zelvar_q5/skf_types.h"

namespace zq5::frame {

// Local status words stored when no usable answer arrived; none of them is 0x9000.
inline constexpr std::uint32_t SW_SUCCESS = 0x9000;
inline constexpr std::uint32_t SW_MORE_ENTRIES = 0x6A9E;
inline constexpr std::uint32_t SW_NO_ROOM = 0x6A84;
inline constexpr std::uint32_t SW_ENCODE_FAILED = 0x8001;
inline constexpr std::uint32_t SW_SEND_FAILED = 0x8003;
inline constexpr std::uint32_t SW_RECEIVE_FAILED = 0x8004;
inline constexpr std::uint32_t SW_SHORT_RESPONSE = 0x8005;

// Status word of the most recent exchange of this process (any device). Consistent only
// because every user runs under the call mutex.
extern std::uint32_t last_status_word;

// Maps a status word to a status code; unlisted words (local ones included) give SAR_FAIL.
ULONG map_status_word(std::uint32_t status_word);
inline ULONG map_status_word() {
  return map_status_word(last_status_word);
}

// 63Cx: a wrong cryptogram or PIN with x tries left. Returns x, or -1 for any other word.
inline int retries_left(std::uint32_t status_word) {
  return (status_word & 0xFFF0U) == 0x63C0U ? static_cast<int>(status_word & 0x0FU) : -1;
}

}  // namespace zq5::frame

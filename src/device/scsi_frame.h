// SPDX-License-Identifier: Apache-2.0
// The payload frame of the mass-storage channel, in both directions: 0x12, the payload length
// (2 bytes, high byte first), the payload. Out: an encoded command APDU; in: the answer data and
// SW1 SW2.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "memory/wiping_allocator.h"

namespace zq5::device::scsi_frame {

inline constexpr std::uint8_t k_marker = 0x12;
inline constexpr std::size_t k_header = 3;
inline constexpr std::size_t k_max_payload = 0xFFFF;

// The frame of a payload of at most k_max_payload bytes; empty for a longer one. The payload is
// an encoded command, so the frame is wiped when released.
memory::wiped_bytes encode(std::span<const std::uint8_t> payload);
// The same frame written to out, which must have room for k_header + payload.size(): its
// length, or 0 (nothing written) for a payload that is too long or an out that is too small.
std::size_t encode_into(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

enum class decode_error : std::uint8_t {
  none,
  bad_marker,     // the first byte is not 0x12
  too_short,      // fewer than header and status word
  length_beyond,  // the stated length runs past the bytes that arrived
};

struct decoded {
  decode_error error = decode_error::none;
  std::span<const std::uint8_t> payload;  // inside the decoded bytes
};

// Judges the bytes a data-in request moved; never reads past them. An answer frame carries at
// least the two status-word bytes; bytes after the stated length are ignored.
decoded decode_answer(std::span<const std::uint8_t> transferred);

}  // namespace zq5::device::scsi_frame

// SPDX-License-Identifier: Apache-2.0
// The mass-storage payload frame as a value type: any bytes a data-in request moves are judged
// without reading past them, and a frame that is accepted re-encodes to the bytes it came from.
// The first input byte picks the direction: even bytes decode an answer, odd ones encode a
// payload and decode it back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "device/scsi_frame.h"

namespace {

namespace frame = zq5::device::scsi_frame;

void check(bool condition) {
  if (!condition) std::abort();
}

void decode_any(std::span<const std::uint8_t> bytes) {
  const frame::decoded d = frame::decode_answer(bytes);
  if (bytes.empty() || bytes[0] != frame::k_marker) {
    check(d.error == frame::decode_error::bad_marker);
    return;
  }
  if (bytes.size() < 5) {
    check(d.error == frame::decode_error::too_short);
    return;
  }
  const std::size_t stated = static_cast<std::size_t>(bytes[1]) << 8 | bytes[2];
  if (stated > bytes.size() - frame::k_header) {
    check(d.error == frame::decode_error::length_beyond);
    return;
  }
  check(d.error == frame::decode_error::none);
  check(d.payload.size() == stated);
  check(d.payload.data() == bytes.data() + frame::k_header);
  const auto again = frame::encode(d.payload);
  check(std::equal(again.begin(), again.end(), bytes.begin()));
}

void round_trip(std::span<const std::uint8_t> payload) {
  const auto encoded = frame::encode(payload);
  check(encoded.size() == payload.size() + frame::k_header);
  const frame::decoded d = frame::decode_answer(encoded);
  if (payload.size() < 2) {
    check(d.error == frame::decode_error::too_short);
    return;
  }
  check(d.error == frame::decode_error::none);
  check(std::equal(d.payload.begin(), d.payload.end(), payload.begin(), payload.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1U) == 0) {
    decode_any(rest);
  } else {
    round_trip(rest.first(std::min(rest.size(), frame::k_max_payload)));
  }
  return 0;
}

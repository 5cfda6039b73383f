// SPDX-License-Identifier: Apache-2.0
#include "device/scsi_frame.h"

#include <algorithm>
#include <cstring>

#include "crypto/byte_order.h"

namespace zq5::device::scsi_frame {

// The buffer is sized to exactly what encode_into asks for, so that call cannot refuse here and
// its result is not needed. An empty payload still gives a 3-byte frame, so an empty result can
// only mean a payload that was too long.
memory::wiped_bytes encode(std::span<const std::uint8_t> payload) {
  if (payload.size() > k_max_payload) return {};
  memory::wiped_bytes frame(k_header + payload.size());
  encode_into(payload, frame);
  return frame;
}

std::size_t encode_into(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  if (payload.size() > k_max_payload || out.size() < k_header + payload.size()) return 0;
  out[0] = k_marker;
  // Two bytes hold at most 0xFFFF, which is why k_max_payload stops there. A 300-byte payload
  // gives the header 12 01 2C.
  crypto::put_be16(static_cast<std::uint32_t>(payload.size()), &out[1]);
  if (!payload.empty()) std::memcpy(&out[k_header], payload.data(), payload.size());
  return k_header + payload.size();
}

decoded decode_answer(std::span<const std::uint8_t> transferred) {
  decoded out;
  if (transferred.empty() || transferred[0] != k_marker) {
    out.error = decode_error::bad_marker;
    return out;
  }
  // Must come before the length is read: it guarantees bytes 1 and 2 exist and keeps the
  // subtraction below from wrapping.
  if (transferred.size() < k_header + 2) {
    out.error = decode_error::too_short;
    return out;
  }
  const std::size_t length = crypto::get_be16(&transferred[1]);
  if (length > transferred.size() - k_header) {
    out.error = decode_error::length_beyond;
    return out;
  }
  // A view, not a copy: it is valid only as long as the caller's buffer is left alone.
  out.payload = transferred.subspan(k_header, length);
  return out;
}

}  // namespace zq5::device::scsi_frame

// SPDX-License-Identifier: Apache-2.0
#include "frame/output_buffer.h"

#include <algorithm>

namespace zq5::frame {

// Hands a result to a caller's buffer, or just its length, writing bytes only once they are known
// to fit.
result deliver(std::span<const std::uint8_t> bytes, BYTE* buffer, ULONG* length) {
  if (length == nullptr) return result::fail(failure::invalid_param);
  if (bytes.size() > 0xFFFFFFFFU) return result::fail(failure::failed);
  const auto needed = static_cast<ULONG>(bytes.size());
  if (buffer == nullptr) {
    *length = needed;
    return result::success();
  }
  // For a 32-byte result, capacity 16 fails and reports 32; capacity 32 is enough.
  if (*length < needed) {
    *length = needed;
    return result::fail(failure::buffer_too_small);
  }
  std::copy(bytes.begin(), bytes.end(), buffer);
  *length = needed;
  return result::success();
}

}  // namespace zq5::frame

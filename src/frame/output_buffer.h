// SPDX-License-Identifier: Apache-2.0
// The length convention of every caller buffer: a null buffer asks for the length only; a buffer
// shorter than the result gets nothing and SAR_BUFFER_TOO_SMALL with the length needed; otherwise
// the bytes are copied and the length set.
#pragma once

#include <cstdint>
#include <span>

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::frame {

// length is the caller's in/out length: the buffer's capacity in, the result's length out.
result deliver(std::span<const std::uint8_t> bytes, BYTE* buffer, ULONG* length);
inline result deliver(std::span<const std::uint8_t> bytes, char* buffer, ULONG* length) {
  return deliver(bytes, reinterpret_cast<BYTE*>(buffer), length);
}

}  // namespace zq5::frame

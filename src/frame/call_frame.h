// SPDX-License-Identifier: Apache-2.0
// The frame every export runs in: the call mutex for the whole call, and no C++ failure
// crossing the C boundary.
#pragma once

#include <new>

#include "frame/filters.h"
#include "frame/mutex.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::frame {

class call_frame {
 public:
  call_frame() : hold_(call_mutex(), device_filter) {}

 private:
  zv_auto_mutex hold_;
};

// Runs an export's body and turns anything thrown (memory exhaustion) into a status code.
template <typename F>
ULONG guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return SAR_MEMORYERR;
  } catch (...) {
    return SAR_FAIL;
  }
}

}  // namespace zq5::frame

// SPDX-License-Identifier: Apache-2.0
// The frame every export runs in: the call mutex for the whole call, the worker's result turned
// into a status code, and no C++ failure crossing the C boundary. An export is one line:
//
//   ULONG SKF_GetDevInfo(DEVHANDLE h, DEVINFO* info) {
//     return frame::framed_call([&] { return skf::get_dev_info(h, info); });
//   }
#pragma once

#include <new>

#include "frame/filters.h"
#include "frame/mutex.h"
#include "frame/result.h"
#include "frame/token_turn.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::frame {

class call_frame {
 public:
  call_frame() : hold_(call_mutex(), device_filter) {}
  call_frame(const call_frame&) = delete;
  call_frame& operator=(const call_frame&) = delete;
  // The outermost frame of the thread: what the call learnt about held tokens ends with it.
  ~call_frame() {
    if (call_mutex().record().hold_count() <= (hold_.holds() ? 1 : 0)) forget_turns();
  }

  // Success when the call mutex is held; otherwise why the call must not run.
  result entry() const {
    if (hold_.holds()) return result::success();
    return result::fail(hold_.outcome() == platform::lock_outcome::timed_out
                            ? failure::lock_timed_out
                            : failure::lock_unusable);
  }

 private:
  zv_auto_mutex hold_;
};

// Runs a body and turns anything thrown (memory exhaustion) into a status code.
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

// A worker returning a result, run under the call mutex; without the mutex it does not run.
template <typename Worker>
ULONG framed_call(Worker&& worker) noexcept {
  return guarded([&] {
    const call_frame frame;
    if (const result entered = frame.entry(); !entered) return to_status(entered);
    const result done = worker();
    // A held token the call waited for in vain: that is the call's outcome, whatever the worker
    // made of the failed exchange.
    if (const result turn = turn_refusal(); !turn) return to_status(turn);
    return to_status(done);
  });
}

// A worker returning a result, for the exports that never take the call mutex.
template <typename Worker>
ULONG unframed_call(Worker&& worker) noexcept {
  return guarded([&] { return to_status(worker()); });
}

}  // namespace zq5::frame

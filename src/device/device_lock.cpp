// SPDX-License-Identifier: Apache-2.0
#include "device/device_lock.h"

#include <algorithm>
#include <chrono>

#include "device/device_base.h"
#include "frame/token_turn.h"
#include "platform/token_anchor.h"

namespace zq5::device {
namespace {

using steady = std::chrono::steady_clock;

lock_outcome outcome_of(platform::lock_outcome taken) {
  switch (taken) {
    case platform::lock_outcome::acquired:
      return lock_outcome::acquired;
    case platform::lock_outcome::timed_out:
      return lock_outcome::timed_out;
    case platform::lock_outcome::unusable:
      break;
  }
  return lock_outcome::unusable;
}

// The machine-wide wait takes at most this much per round; a longer time-out waits in rounds.
constexpr std::uint32_t k_round_ms = 60 * 60 * 1000;

// Takes the lock within the deadline, or for ever without one.
platform::lock_outcome take(platform::named_mutex& mutex, bool forever,
                            steady::time_point deadline) {
  for (;;) {
    std::uint32_t wait = k_round_ms;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
      wait = left <= 0 ? 0 : static_cast<std::uint32_t>(std::min<long long>(left, k_round_ms));
    }
    const platform::lock_outcome taken = mutex.lock(wait);
    if (taken != platform::lock_outcome::timed_out) return taken;
    if (!forever && steady::now() >= deadline) return taken;
  }
}

}  // namespace

frame::result take_turn(device_base& device) {
  const std::shared_ptr<device_lock>& lock = device.lock();
  const std::shared_ptr<platform::named_mutex> binding = lock ? lock->binding() : nullptr;
  return binding ? frame::await_token(*binding) : frame::result::success();
}

std::string device_lock_name(std::string_view token_name) {
  std::string name = "Global\\zq5-token\\";
  name.append(token_name);
  return name;
}

device_lock::device_lock(std::string_view token_name, std::string_view device_path)
    : name_(token_name), device_path_(device_path) {}

void device_lock::rename(std::string_view token_name) {
  const std::lock_guard hold(guard_);
  name_.assign(token_name);
}

void device_lock::retire() {
  const std::lock_guard hold(guard_);
  retired_ = true;
}

lock_outcome device_lock::lock(std::uint32_t timeout_ms) {
  const bool forever = timeout_ms == k_wait_forever;
  const auto deadline = steady::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  for (;;) {
    std::shared_ptr<platform::named_mutex> mutex;
    {
      const std::lock_guard hold(guard_);
      if (retired_) return lock_outcome::gone;
      // A thread that holds it already takes one more hold of the same binding, at once.
      if (bound_ && bound_->holds() > 0) {
        const platform::lock_outcome again = bound_->lock(0);
        if (again == platform::lock_outcome::acquired) ++process_holds_;
        return outcome_of(again);
      }
      bind_current();
      mutex = bound_;
    }
    const platform::lock_outcome taken = take(*mutex, forever, deadline);
    if (taken != platform::lock_outcome::acquired) return outcome_of(taken);
    {
      const std::lock_guard hold(guard_);
      // A hold of another thread keeps the binding; alone, this thread takes the token's
      // current name.
      if (!retired_ && mutex == bound_ && (process_holds_ > 0 || bound_to_ == name_)) {
        ++process_holds_;
        return lock_outcome::acquired;
      }
    }
    // The token went, or was renamed, while this thread waited: what it holds is not (or no
    // longer) the token's lock.
    mutex->unlock();
  }
}

bool device_lock::unlock() {
  std::shared_ptr<platform::named_mutex> mutex;
  {
    const std::lock_guard hold(guard_);
    mutex = bound_;
  }
  // Rebinding needs every hold of the process released, so a thread that holds one holds it on
  // the current binding.
  if (!mutex || !mutex->unlock()) return false;
  const std::lock_guard hold(guard_);
  --process_holds_;
  return true;
}

int device_lock::holds() const {
  const std::lock_guard hold(guard_);
  return bound_ ? bound_->holds() : 0;
}

void device_lock::bind_current() {
  if (!bound_ || (process_holds_ == 0 && bound_to_ != name_)) {
    // Marked: every call of another process tests the hold.
    bound_ = platform::open_named_mutex(device_lock_name(name_), platform::hold_marking::marked);
    bound_to_ = name_;
  }
}

int device_lock::process_holds() const {
  const std::lock_guard hold(guard_);
  return process_holds_;
}

std::shared_ptr<platform::named_mutex> device_lock::binding() {
  const std::lock_guard hold(guard_);
  if (retired_) return nullptr;
  bind_current();
  return bound_;
}

int device_lock::share_hold() {
  const std::lock_guard hold(guard_);
  return bound_ ? bound_->share_hold() : -1;
}

platform::lock_outcome device_lock::wait_for_calls(std::uint32_t timeout_ms) {
  const std::unique_ptr<platform::token_anchor> anchor = platform::open_token_anchor(device_path_);
  // A call of this process is on the token: nobody else is.
  if (!anchor || frame::token_lock_held_here(*anchor)) return platform::lock_outcome::acquired;
  const platform::lock_outcome taken = anchor->lock(timeout_ms);
  if (taken == platform::lock_outcome::acquired) anchor->unlock();
  return taken;
}

std::string device_lock::bound_name() const {
  const std::lock_guard hold(guard_);
  return bound_ ? bound_to_ : name_;
}

}  // namespace zq5::device

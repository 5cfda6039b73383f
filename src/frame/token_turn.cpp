// SPDX-License-Identifier: Apache-2.0
#include "frame/token_turn.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/mutex.h"
#include "platform/settings.h"

namespace zq5::frame {
namespace {

using steady = std::chrono::steady_clock;

using identity = std::pair<std::uint64_t, std::uint64_t>;

// The token locks that calls of this process hold, by object: while one is held, no other
// process is inside a call on its tokens.
std::mutex& held_guard() {
  static std::mutex guard;
  return guard;
}
std::vector<identity>& held_here() {
  static std::vector<identity> held;
  return held;
}
void note_held(const identity& object) {
  const std::lock_guard hold(held_guard());
  held_here().push_back(object);
}
void note_released(const identity& object) {
  const std::lock_guard hold(held_guard());
  auto& held = held_here();
  if (const auto found = std::find(held.begin(), held.end(), object); found != held.end()) {
    held.erase(found);
  }
}

// A token lock held for the rest of the call, with the device paths that led to it (the tokens
// of one directory share one).
struct held_anchor {
  held_anchor(std::string path, std::unique_ptr<platform::token_anchor> taken)
      : paths{std::move(path)}, anchor(std::move(taken)), object(anchor->identity()) {
    note_held(object);
  }
  held_anchor(const held_anchor&) = delete;
  held_anchor& operator=(const held_anchor&) = delete;
  held_anchor(held_anchor&& other) noexcept
      : paths(std::move(other.paths)),
        anchor(std::move(other.anchor)),
        object(std::move(other.object)) {}
  held_anchor& operator=(held_anchor&&) = delete;
  ~held_anchor() {
    if (anchor) note_released(object);  // closing the anchor ends the hold
  }

  std::vector<std::string> paths;
  std::unique_ptr<platform::token_anchor> anchor;
  identity object;
};

struct call_turns {
  // Tokens found free under the call lock during this call: no hold can begin on them before
  // the call lets the call lock go.
  std::vector<const platform::named_mutex*> free;
  failure refused = failure::none;
  std::vector<held_anchor> anchors;
};

thread_local call_turns turns;

platform::lock_outcome retake(mutex_record& call, steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return call.retake_machine_wide(static_cast<std::uint32_t>(std::max<long long>(left.count(), 0)));
}

}  // namespace

result await_token(platform::named_mutex& token_lock) {
  call_turns& t = turns;
  if (t.refused != failure::none) return result::fail(t.refused);
  if (std::find(t.free.begin(), t.free.end(), &token_lock) != t.free.end()) {
    return result::success();
  }
  if (!token_lock.held_elsewhere()) {
    t.free.push_back(&token_lock);
    return result::success();
  }
  mutex_record& call = call_mutex().record();
  const bool in_call = call.hold_count() > 0;
  const auto deadline = steady::now() + std::chrono::milliseconds(platform::lock_timeout_ms());
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The holder's calls need the call lock. Without it, a token found free before may be taken:
    // every token is looked at again.
    if (in_call) call.release_machine_wide();
    t.free.clear();
    t.anchors.clear();
    while (token_lock.held_elsewhere()) {
      const auto now = steady::now();
      if (now >= deadline) {
        t.refused = failure::lock_timed_out;
        return result::fail(t.refused);
      }
      std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (in_call) {
      if (const platform::lock_outcome back = retake(call, deadline);
          back != platform::lock_outcome::acquired) {
        t.refused = back == platform::lock_outcome::timed_out ? failure::lock_timed_out
                                                              : failure::lock_unusable;
        return result::fail(t.refused);
      }
    }
    // The holder may have taken it again before this call had the call lock back; then this
    // call waits once more, and otherwise no hold can begin until the call ends.
    if (!token_lock.held_elsewhere()) {
      t.free.push_back(&token_lock);
      return result::success();
    }
  }
}

token_claim::token_claim(std::string_view device_path) {
  call_turns& t = turns;
  const bool in_call = call_mutex().record().hold_count() > 0;
  if (in_call) {
    if (t.refused != failure::none) {
      outcome_ = result::fail(t.refused);
      return;
    }
    for (const held_anchor& held : t.anchors) {
      if (std::find(held.paths.begin(), held.paths.end(), device_path) != held.paths.end()) return;
    }
  }
  std::unique_ptr<platform::token_anchor> anchor = platform::open_token_anchor(device_path);
  if (!anchor) return;
  if (in_call) {
    const auto identity = anchor->identity();
    for (held_anchor& held : t.anchors) {
      if (identity.second != 0 && held.anchor->identity() == identity) {
        held.paths.emplace_back(device_path);
        return;
      }
    }
  }
  switch (anchor->lock(platform::lock_timeout_ms())) {
    case platform::lock_outcome::acquired:
      break;
    case platform::lock_outcome::timed_out:
      if (in_call) t.refused = failure::lock_timed_out;
      outcome_ = result::fail(failure::lock_timed_out);
      return;
    case platform::lock_outcome::unusable:
      outcome_ = result::fail(failure::lock_unusable);
      return;
  }
  if (in_call) {
    t.anchors.emplace_back(std::string(device_path), std::move(anchor));
  } else {
    scoped_ = std::move(anchor);
    note_held(scoped_->identity());
  }
}

token_claim::~token_claim() {
  if (!scoped_) return;
  note_released(scoped_->identity());
  scoped_->unlock();
}

bool token_lock_held_here(const platform::token_anchor& anchor) {
  const identity object = anchor.identity();
  const std::lock_guard hold(held_guard());
  const auto& held = held_here();
  return object.second != 0 && std::find(held.begin(), held.end(), object) != held.end();
}

result turn_refusal() {
  return turns.refused == failure::none ? result::success() : result::fail(turns.refused);
}

void forget_turns() {
  turns.anchors.clear();  // closing each ends its hold
  turns.free.clear();
  turns.refused = failure::none;
}

}  // namespace zq5::frame

// SPDX-License-Identifier: Apache-2.0
#include "skf/device_events.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "device/device_access.h"
#include "device/event_filter.h"
#include "frame/call_frame.h"
#include "frame/filters.h"
#include "frame/output_buffer.h"
#include "platform/device_events.h"
#include "skf/connection.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;
using steady = std::chrono::steady_clock;

// GM/T 0016 event kinds.
constexpr ULONG k_inserted = 1;
constexpr ULONG k_removed = 2;
// A token that appeared but did not answer yet is tried again this often, this many times.
constexpr int k_retry_ms = 200;
constexpr int k_max_retries = 25;

struct pending_event {
  ULONG kind = 0;
  std::string names;  // each followed by a zero byte
};

struct event_state {
  // Guards source, waiting and cancel_requested against a cancel from another thread.
  std::mutex guard;
  std::unique_ptr<platform::device_events> source;
  bool waiting = false;
  // A cancel that no wait has taken yet: made while none was pending (perhaps before the
  // source exists), or during one that ended otherwise. Cancels coalesce into it.
  bool cancel_requested = false;
  // Only the waiting thread touches these.
  bool primed = false;
  std::map<std::uint64_t, std::string> known;  // device instance → name
  std::map<std::uint64_t, int> unanswered;     // arrived, not yet named: tries so far
  std::deque<pending_event> queue;
};

event_state& state() {
  static event_state instance;
  return instance;
}

// The devices now listed, against those known: what left and what arrived is queued.
result scan(event_state& s) {
  const frame::call_frame frame;
  if (const result entered = frame.entry(); !entered) return entered;
  // Not count_devices: that would change the count an EXF_GetDeviceCount caller sized its
  // array by, between its two calls.
  std::uint32_t removed_count = 0;
  std::uint32_t added_count = 0;
  device::refresh_devices(&removed_count, &added_count, frame::device_filter);
  device::prune_devices();
  const std::vector<device::listed_device> listed = device::snapshot_devices(device::k_any_state);
  auto is_listed = [&](std::uint64_t instance) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const device::listed_device& d) { return d.instance == instance; });
  };
  pending_event removed{k_removed, {}};
  for (auto it = s.known.begin(); it != s.known.end();) {
    if (is_listed(it->first)) {
      ++it;
      continue;
    }
    removed.names += it->second;
    removed.names += '\0';
    it = s.known.erase(it);
  }
  std::erase_if(s.unanswered, [&](const auto& entry) { return !is_listed(entry.first); });
  std::vector<device::listed_device> fresh;
  for (const device::listed_device& d : listed) {
    if (!s.known.contains(d.instance)) fresh.push_back(d);
  }
  pending_event arrived{k_inserted, {}};
  for (const named_device& found : enumerate_listed(fresh)) {
    s.known[found.instance] = found.name;
    s.unanswered.erase(found.instance);
    arrived.names += found.name;
    arrived.names += '\0';
  }
  // Those that did not answer are tried again at the next scan, for a while.
  for (const device::listed_device& d : fresh) {
    device::device_base* device = device::still_listed(d);
    if (device == nullptr || s.known.contains(d.instance)) continue;
    if (++s.unanswered[d.instance] > k_max_retries) {
      s.unanswered.erase(d.instance);
      s.known[d.instance] = device->name();
    }
  }
  if (!removed.names.empty()) s.queue.push_back(std::move(removed));
  if (!arrived.names.empty()) s.queue.push_back(std::move(arrived));
  return result::success();
}

// The tokens present at the first wait are known, not reported.
result prime(event_state& s) {
  const result scanned = scan(s);
  s.queue.clear();
  s.unanswered.clear();
  if (scanned) s.primed = true;
  return scanned;
}

result deliver_first(event_state& s, char* names, ULONG* length, ULONG* event) {
  const pending_event& first = s.queue.front();
  std::string bytes = first.names;
  bytes += '\0';  // the list ends with an empty name
  const result delivered = frame::deliver(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), names, length);
  if (!delivered) return delivered;
  *event = first.kind;
  if (names != nullptr) s.queue.pop_front();
  return delivered;
}

// Waits for notifications that wake the waiter, then lets the changes settle; cancelled or
// failed end the wait.
result await_change(event_state& s) {
  std::vector<platform::device_notification> seen;
  for (;;) {
    seen.clear();
    const int timeout = s.unanswered.empty() ? -1 : k_retry_ms;
    const platform::events_wait got = s.source->wait(timeout, seen);
    if (got == platform::events_wait::cancelled) return result::fail(failure::cancelled);
    if (got == platform::events_wait::failed) return result::fail(failure::failed);
    if (got == platform::events_wait::timed_out) {
      if (s.unanswered.empty()) continue;
      return result::success();
    }
    const bool wake = std::any_of(seen.begin(), seen.end(), [](const auto& n) {
      return device::wakes_waiter(n, frame::device_filter);
    });
    if (wake) break;
  }
  const auto settled = steady::now() + std::chrono::milliseconds(k_settle_ms);
  for (auto now = steady::now(); now < settled; now = steady::now()) {
    seen.clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settled - now);
    const platform::events_wait got = s.source->wait(static_cast<int>(left.count()) + 1, seen);
    if (got == platform::events_wait::cancelled) return result::fail(failure::cancelled);
    if (got == platform::events_wait::failed) return result::fail(failure::failed);
  }
  return result::success();
}

bool cancel_requested(event_state& s) {
  const std::lock_guard hold(s.guard);
  return s.cancel_requested;
}

result wait_for_event(event_state& s, char* names, ULONG* length, ULONG* event) {
  if (!s.primed) {
    if (const result primed = prime(s); !primed) return primed;
  }
  // A kept cancel ends the wait before anything is delivered or awaited. One that comes after
  // this look finds the wait pending and is signalled to the source, which keeps it until the
  // next block, so it cannot slip in between.
  if (cancel_requested(s)) return result::fail(failure::cancelled);
  while (s.queue.empty()) {
    if (const result changed = await_change(s); !changed) return changed;
    if (const result scanned = scan(s); !scanned) return scanned;
  }
  return deliver_first(s, names, length, event);
}

}  // namespace

result wait_for_dev_event(char* names, ULONG* length, ULONG* event) {
  if (length == nullptr || event == nullptr) return result::fail(failure::invalid_param);
  event_state& s = state();
  {
    const std::lock_guard hold(s.guard);
    if (s.waiting) return result::fail(failure::failed);
    if (!s.source) {
      std::string problem;
      s.source = platform::open_device_events(problem);
      if (!s.source) return result::fail(failure::failed);
    }
    s.waiting = true;
  }
  const result outcome = wait_for_event(s, names, length, event);
  const std::lock_guard hold(s.guard);
  s.waiting = false;
  // The source's signal is not needed past the wait: a cancel it ended is used up with every
  // other one made meanwhile; one that came while the wait found its event stays requested
  // for the next wait.
  s.source->clear_cancel();
  if (outcome.why() == failure::cancelled) s.cancel_requested = false;
  return outcome;
}

void cancel_wait_for_dev_event() {
  event_state& s = state();
  const std::lock_guard hold(s.guard);
  s.cancel_requested = true;
  if (s.waiting) s.source->cancel();
}

void reset_device_events() {
  event_state& s = state();
  const std::lock_guard hold(s.guard);
  s.source.reset();
  s.cancel_requested = false;
  s.primed = false;
  s.known.clear();
  s.unanswered.clear();
  s.queue.clear();
}

}  // namespace zq5::skf

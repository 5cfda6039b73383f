// SPDX-License-Identifier: Apache-2.0
#include "skf/device_lock.h"

#include <memory>
#include <mutex>
#include <thread>

#include "device/device_lock.h"
#include "frame/filters.h"
#include "frame/mutex.h"
#include "platform/settings.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// Takes and gives back a token's lock for the calling thread and counts that thread's holds per
// connection. The handle leads to the connection's lock record, whose shared pointer is copied
// under the guard and then used through the copy. The wait for the token runs without the guard,
// so other threads can still reach the record; the hold is counted only afterwards, with the guard
// taken again.
std::shared_ptr<device::device_lock> lock_of(frame::connection_lock& link) {
  const std::lock_guard hold(link.guard);
  return link.lock;
}

}  // namespace

result lock_dev(DEVHANDLE handle, ULONG timeout_ms) {
  const std::shared_ptr<frame::connection_lock> link =
      frame::registry().find_lock(frame::device_id_of(handle), false);
  if (!link) return result::fail(failure::invalid_param);
  const std::shared_ptr<device::device_lock> lock = lock_of(*link);
  if (!lock) return result::fail(failure::device_removed);
  switch (lock->lock(timeout_ms)) {
    case device::lock_outcome::acquired:
      break;
    case device::lock_outcome::timed_out:
      return result::fail(failure::lock_timed_out);
    case device::lock_outcome::unusable:
      return result::fail(failure::lock_unusable);
    case device::lock_outcome::gone:
      return result::fail(failure::device_removed);
  }
  if (lock->process_holds() == 1) {
    // The hold is marked now, so no call of another process starts on the token; one that
    // started before is let finish first (it holds the call lock throughout), so that the hold
    // is exclusive from the moment it is granted.
    // The call lock serialises only the processes that share its file (those of this user, or
    // every user's under a root-owned one); the token's own lock waits for the others.
    frame::mutex_record& call = frame::call_mutex().record();
    call.create(frame::device_filter);
    platform::lock_outcome others = call.wait_for_others(platform::lock_timeout_ms());
    if (others == platform::lock_outcome::acquired) {
      others = lock->wait_for_calls(platform::lock_timeout_ms());
    }
    if (others != platform::lock_outcome::acquired) {
      lock->unlock();
      return result::fail(others == platform::lock_outcome::timed_out ? failure::lock_timed_out
                                                                      : failure::lock_unusable);
    }
  }
  const std::lock_guard hold(link->guard);
  // Disconnected while this thread waited: nobody could release the hold through the handle.
  if (link->closed) {
    lock->unlock();
    return result::fail(failure::invalid_param);
  }
  ++link->holds[std::this_thread::get_id()];
  return result::success();
}

result share_dev_lock(DEVHANDLE handle, ULONG* descriptor) {
  if (descriptor == nullptr) return result::fail(failure::invalid_param);
  const std::shared_ptr<frame::connection_lock> link =
      frame::registry().find_lock(frame::device_id_of(handle), false);
  if (!link) return result::fail(failure::invalid_param);
  const std::shared_ptr<device::device_lock> lock = lock_of(*link);
  {
    const std::lock_guard hold(link->guard);
    if (!lock || link->holds.find(std::this_thread::get_id()) == link->holds.end()) {
      return result::fail(failure::not_held);
    }
  }
  const int shared = lock->share_hold();
  if (shared < 0) return result::fail(failure::not_held);
  *descriptor = static_cast<ULONG>(shared);
  return result::success();
}

result unlock_dev(DEVHANDLE handle) {
  const std::shared_ptr<frame::connection_lock> link =
      frame::registry().find_lock(frame::device_id_of(handle), true);
  if (!link) return result::fail(failure::invalid_param);
  // lock_of takes the guard itself, so it must return before the guard is taken here.
  const std::shared_ptr<device::device_lock> lock = lock_of(*link);
  // Only a hold this thread took through this connection is released, so that the counts of
  // the connection and of the token's lock never drift apart.
  const std::lock_guard hold(link->guard);
  const auto mine = link->holds.find(std::this_thread::get_id());
  if (mine == link->holds.end() || !lock || !lock->unlock()) {
    return result::fail(failure::not_held);
  }
  // An entry exists only while its count is above 0: 2 becomes 1 and stays, 1 becomes 0 and is
  // erased.
  if (--mine->second <= 0) link->holds.erase(mine);
  return result::success();
}

void release_connection_holds(frame::device_connection& connection) {
  frame::connection_lock& link = *connection.token_lock;
  const std::shared_ptr<device::device_lock> lock = lock_of(link);
  int count = 0;
  {
    const std::lock_guard hold(link.guard);
    const auto mine = link.holds.find(std::this_thread::get_id());
    if (mine == link.holds.end()) return;
    count = mine->second;
    link.holds.erase(mine);
  }
  // One unlock for each counted hold, after the guard is released; without a lock object the count
  // is just dropped.
  for (; lock && count > 0; --count) lock->unlock();
}

}  // namespace zq5::skf

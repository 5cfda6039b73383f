// SPDX-License-Identifier: Apache-2.0
// SKF_WaitForDevEvent and SKF_CancelWaitForDevEvent: tokens arriving and leaving, as the device
// filter selects them. A notification only wakes the waiter; after a short settling pause a
// refresh decides what changed, against the devices this process already knew, so a refresh
// made meanwhile by another call hides nothing. Every change found is queued and delivered one
// event per call, removals before arrivals; an event that does not fit the caller's buffer
// stays first in the queue.
#pragma once

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// Pause after a notification before the refresh: a token's node or socket appears before it
// answers, and several changes arriving together end up in one refresh.
inline constexpr int k_settle_ms = 200;

// One thread waits at a time (another gets failed). The tokens present at the first wait are
// not reported. A cancellation gives cancelled; notifications that cannot be set up, failed.
frame::result wait_for_dev_event(char* names, ULONG* length, ULONG* event);
// Ends a pending wait; with none pending it does nothing (the next wait is not affected).
void cancel_wait_for_dev_event();
// Back to the state before the first wait (tests, unload).
void reset_device_events();

}  // namespace zq5::skf

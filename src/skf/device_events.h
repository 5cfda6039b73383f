// SPDX-License-Identifier: Apache-2.0
// SKF_WaitForDevEvent and SKF_CancelWaitForDevEvent: tokens arriving and leaving, as the device
// filter selects them. A notification only wakes the waiter; after a short settling pause a
// refresh decides what changed, against the devices this process already knew, so a refresh
// made meanwhile by another call hides nothing. Every change found is queued and delivered one
// event per call, removals before arrivals; an event that does not fit the caller's buffer
// stays first in the queue. A cancel is kept until a wait takes it: one made while no wait is
// pending (even before the first) ends the next wait at once, so a program that cancels at
// shutdown and then joins its waiter thread does not hang; cancels made before a wait takes
// them count as one.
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
// Ends the pending wait, or with none pending the next one (after its intake of the tokens
// present when it is the first). Any thread, at any moment.
void cancel_wait_for_dev_event();
// Back to the state before the first wait (tests, unload).
void reset_device_events();

}  // namespace zq5::skf

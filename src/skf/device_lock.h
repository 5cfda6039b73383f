// SPDX-License-Identifier: Apache-2.0
// SKF_LockDev and SKF_UnlockDev: a token held across calls and processes. They run outside the
// call frame, so that a caller waiting for a token held elsewhere does not hold up every other
// call; they reach the connection only through the registry's guarded lookup.
#pragma once

#include "frame/handles.h"
#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// Takes the token's lock, waiting at most timeout_ms (0xFFFFFFFF: without bound). An unknown
// handle is invalid_param, a token whose device object went is device_removed, an expired wait
// lock_timed_out, a lock that cannot be used safely lock_unusable.
frame::result lock_dev(DEVHANDLE device, ULONG timeout_ms);
// Releases one hold that the calling thread took; not_held when it holds none.
frame::result unlock_dev(DEVHANDLE device);
// A new descriptor, left open across exec, through which a program this process starts shares
// the calling thread's hold of the token (named in that program's ZQ5_HELD_TOKEN); not_held
// when the thread holds none through this connection.
frame::result share_dev_lock(DEVHANDLE device, ULONG* descriptor);
// Releases every hold that the calling thread took through this connection (it is going).
void release_connection_holds(frame::device_connection& connection);

}  // namespace zq5::skf

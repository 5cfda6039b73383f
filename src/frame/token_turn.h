// SPDX-License-Identifier: Apache-2.0
// A call's turn at a token that another process holds (SKF_LockDev). A hold is exclusive use of
// the token, as a smart-card transaction is: a call of another process that would talk to a
// held token waits until the hold ends, at most the lock time-out. It waits without the
// machine-wide call lock, so that the holder's own calls go on meanwhile; the threads of this
// process stay serialised all the same. Once a call has found a token free under the call lock,
// the token is the call's until it ends: SKF_LockDev passes through the call lock after marking
// its hold, so a hold never begins inside another process's call.
#pragma once

#include "frame/result.h"
#include "platform/named_mutex.h"

namespace zq5::frame {

// Before an exchange with the token whose (marked) lock this is: success at once when no other
// process holds the token, or when this call found it free already. Otherwise waits for the
// hold to end, looking again under the call lock each time it seems to, for at most the lock
// time-out setting; then failure::lock_timed_out, and every later exchange of the call fails
// the same way at once.
result await_token(platform::named_mutex& token_lock);

// Why the calling thread's current call gave up waiting for a token; success when it did not.
result turn_refusal();

// The outermost call of the thread ends: the next one looks at its tokens afresh.
void forget_turns();

}  // namespace zq5::frame

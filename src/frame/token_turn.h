// SPDX-License-Identifier: Apache-2.0
// A call's turn at a token that another process holds (SKF_LockDev). A hold is exclusive use of
// the token, as a smart-card transaction is: a call of another process that would talk to a
// held token waits until the hold ends, at most the lock time-out. It waits without the
// machine-wide call lock, so that the holder's own calls go on meanwhile; the threads of this
// process stay serialised all the same. Once a call has found a token free under the call lock,
// the token is the call's until it ends: SKF_LockDev passes through the call lock after marking
// its hold, so a hold never begins inside another process's call.
#pragma once

#include <memory>
#include <string_view>

#include "frame/result.h"
#include "platform/named_mutex.h"
#include "platform/token_anchor.h"

namespace zq5::frame {

// Before an exchange with the token whose (marked) lock this is: success at once when no other
// process holds the token, or when this call found it free already. Otherwise waits for the
// hold to end, looking again under the call lock each time it seems to, for at most the lock
// time-out setting; then failure::lock_timed_out, and every later exchange of the call fails
// the same way at once.
result await_token(platform::named_mutex& token_lock);

// Before every request to a token: the token's own lock (platform/token_anchor.h), which every
// process talking to the token takes, whichever call lock file or namespace it uses. Inside a
// call it is held from the call's first request to the token until the call ends (or waits for
// a hold, above), so that no other process's request comes between a command and its answer,
// nor between the commands of one call; outside any call, for the claim's scope. Failure when
// the token's lock could not be had within the lock time-out (the call then fails as above) or
// cannot be used (the request is not sent).
class token_claim {
 public:
  explicit token_claim(std::string_view device_path);
  token_claim(const token_claim&) = delete;
  token_claim& operator=(const token_claim&) = delete;
  ~token_claim();

  result outcome() const { return outcome_; }

 private:
  std::unique_ptr<platform::token_anchor> scoped_;
  result outcome_;
};

// Whether a call of this process holds that token lock now: then no other process is inside a
// call on the token.
bool token_lock_held_here(const platform::token_anchor& anchor);

// Why the calling thread's current call gave up waiting for a token; success when it did not.
result turn_refusal();

// The outermost call of the thread ends: the next one looks at its tokens afresh.
void forget_turns();

}  // namespace zq5::frame

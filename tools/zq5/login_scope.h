// SPDX-License-Identifier: Apache-2.0
// The login of one command. A verified PIN is the application's state on the token, not this
// process's: it outlives the process unless cleared. Every PIN function that can leave it
// verified runs through a login_scope, which clears it (SKF_ClearSecureState) when the scope
// ends, whatever the return path, and when SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE ends the
// process. Nothing is cleared when no PIN function was called.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "zelvar_q5/skf_types.h"

namespace zq5::cli {

class login_scope {
 public:
  // `app` stays open for the life of the scope. Signals are left alone until the first PIN
  // function, so a PIN prompt before it still restores the terminal on an interrupt.
  // `what` names the application in a warning ("\"APP\" on Q5V0002").
  login_scope(HAPPLICATION app, std::string what) : app_(app), what_(std::move(what)) {}
  ~login_scope();
  login_scope(const login_scope&) = delete;
  login_scope& operator=(const login_scope&) = delete;

  // SKF_VerifyPIN, SKF_ChangePIN and SKF_UnblockPIN of the scope's application.
  ULONG verify(ULONG type, char* pin, ULONG* tries);
  ULONG change(ULONG type, char* old_pin, char* new_pin, ULONG* tries);
  ULONG unblock(char* admin_pin, char* new_pin, ULONG* tries);

 private:
  // Blocks the ending signals in this thread (and so in the threads it starts after) and starts
  // the thread that takes them. No library call is made in a signal handler: that thread
  // clears the state as any caller would, after a PIN function in flight has returned.
  void arm();
  void take_signals();
  // Ends the login, with a warning when the token refuses (the state then stays).
  void clear() const;
  template <typename Call>
  ULONG pin_call(Call call);

  HAPPLICATION app_;
  std::string what_;
  // Held across each PIN function and by the signal thread from the signal to the exit, so no
  // PIN function starts after the state is cleared for the exit.
  std::mutex pin_calls_;
  bool logged_in_ = false;  // a PIN function was called: under pin_calls_
  bool armed_ = false;
  sigset_t taken_{};
  int wake_signal_ = 0;  // one of taken_: how the destructor stops the signal thread
  sigset_t old_mask_{};
  std::atomic<bool> stopping_{false};
  std::thread signals_;
};

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
#include "login_scope.h"

#include <unistd.h>

#include <array>
#include <system_error>

#include "output.h"
#include "status_names.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// The signals that end the tool by default. One that was ignored when the tool started (nohup,
// a background job) stays ignored. SIGPIPE blocked makes a write to a closed pipe fail with
// EPIPE instead of ending the process; it is delivered once the state is cleared.
constexpr std::array<int, 5> k_ending_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The value the destructor queues with its wake-up signal, to tell it from a real one.
constexpr int k_wake_value = 0x5135;

bool ignored(int signal) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

login_scope::~login_scope() {
  if (signals_.joinable()) {
    stopping_ = true;
    union sigval wake {};
    wake.sival_int = k_wake_value;
    (void)::pthread_sigqueue(signals_.native_handle(), wake_signal_, wake);
    signals_.join();
  }
  // Signals that come now wait, blocked, until the state is cleared.
  if (logged_in_) clear();
  if (armed_) (void)::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

ULONG login_scope::verify(ULONG type, char* pin, ULONG* tries) {
  return pin_call([&] { return skf().VerifyPIN(app_, type, pin, tries); });
}

ULONG login_scope::change(ULONG type, char* old_pin, char* new_pin, ULONG* tries) {
  return pin_call([&] { return skf().ChangePIN(app_, type, old_pin, new_pin, tries); });
}

ULONG login_scope::unblock(char* admin_pin, char* new_pin, ULONG* tries) {
  return pin_call([&] { return skf().UnblockPIN(app_, admin_pin, new_pin, tries); });
}

template <typename Call>
ULONG login_scope::pin_call(Call call) {
  arm();
  const std::lock_guard<std::mutex> lock(pin_calls_);
  // A failed call may have left a verified state too (ChangePIN verifies the old PIN first).
  logged_in_ = true;
  return call();
}

void login_scope::arm() {
  if (armed_) return;
  armed_ = true;
  sigemptyset(&taken_);
  for (const int signal : k_ending_signals) {
    if (ignored(signal)) continue;
    sigaddset(&taken_, signal);
    if (wake_signal_ == 0) wake_signal_ = signal;
  }
  (void)::pthread_sigmask(SIG_BLOCK, &taken_, &old_mask_);
  if (wake_signal_ == 0) return;
  try {
    signals_ = std::thread([this] { take_signals(); });
  } catch (const std::system_error&) {
    // No thread to take them: signals keep their default action rather than wait for the end
    // of a command that may itself wait for input.
    (void)::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
}

void login_scope::take_signals() {
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&taken_, &info);
    if (signal < 0) continue;  // EINTR
    if (stopping_ && info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
        info.si_value.sival_int == k_wake_value) {
      return;
    }
    // Waits for a PIN function in flight, and keeps any other from starting: the lock is
    // never released, the process ends holding it. The library's own call lock orders the
    // clear after whatever call the main thread has in flight.
    pin_calls_.lock();
    if (logged_in_) clear();
    ::_exit(128 + signal);
  }
}

void login_scope::clear() const {
  const ULONG status = skf().ClearSecureState(app_);
  // A token that has gone took its state with it.
  if (status != SAR_OK && status != SAR_DEVICE_REMOVED) {
    error("warning: the login of " + what_ + " may still be in effect on the token (" +
          status_text(status) + "); 'zq5 pin logout' ends it");
  }
}

}  // namespace zq5::cli

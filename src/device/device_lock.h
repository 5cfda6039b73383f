// SPDX-License-Identifier: Apache-2.0
// The cross-process lock of one token (SKF_LockDev): a machine-wide named lock named after the
// token, recursive per thread, ended by the kernel when its holder dies. The device object and
// every connection bound to it share it, so a thread can still release its holds after the
// token left and its device object went.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "frame/result.h"
#include "platform/named_mutex.h"

namespace zq5::device {

class device_base;

// A time-out that never expires.
inline constexpr std::uint32_t k_wait_forever = 0xFFFFFFFF;

enum class lock_outcome {
  acquired,   // the calling thread holds it (one more hold if it held it already)
  timed_out,  // another thread or process held it for the whole time-out
  unusable,   // the machine-wide object cannot be used safely; nothing is held
  gone,       // the token's device object no longer exists; nothing is held
};

// The machine-wide name of a token's lock. Its own prefix keeps a token's name, which the token
// reports, from ever naming the call lock.
std::string device_lock_name(std::string_view token_name);

// A token that another process holds is not talked to until the hold ends (frame/token_turn.h):
// every path to the token asks this first (the exchanges of apdu/transmit.h, the cipher mode of
// the bulk path).
frame::result take_turn(device_base& device);

class device_lock {
 public:
  // device_path: where the token's own lock is found (platform/token_anchor.h).
  device_lock(std::string_view token_name, std::string_view device_path);
  device_lock(const device_lock&) = delete;
  device_lock& operator=(const device_lock&) = delete;

  // The token was renamed (enumeration names it after its serial number): the next hold taken
  // while this process holds none binds the new name. Holds already taken stay on the old name
  // until they are released, rather than being dropped under their holders.
  void rename(std::string_view token_name);
  // The device object went: no new hold is granted; holds already taken can still be released.
  void retire();

  // Waits at most timeout_ms in all (0: only tries; k_wait_forever: no bound).
  lock_outcome lock(std::uint32_t timeout_ms);
  // Releases one hold of the calling thread; false when it holds none.
  bool unlock();
  // Holds of the calling thread.
  int holds() const;
  // The name the lock is (or will next be) bound to.
  std::string bound_name() const;
  // Holds of every thread of this process.
  int process_holds() const;
  // The machine-wide lock that holds of the token's current name take, for the calls that ask
  // whether another process holds the token; nullptr once the device object went.
  std::shared_ptr<platform::named_mutex> binding();
  // A descriptor for a program this process starts, through which it shares the calling
  // thread's hold (platform::named_mutex::share_hold); -1 when the thread holds none.
  int share_hold();
  // Returns once no process, whatever its call lock, is inside a call on the token (or after
  // the time-out), without keeping the token's own lock.
  platform::lock_outcome wait_for_calls(std::uint32_t timeout_ms);

 private:
  // Binds the current name unless a hold of this process keeps the old one. With guard_ held.
  void bind_current();

  mutable std::mutex guard_;
  std::string name_;
  std::string device_path_;
  bool retired_ = false;
  std::shared_ptr<platform::named_mutex> bound_;
  std::string bound_to_;
  int process_holds_ = 0;  // holds of every thread of this process
};

}  // namespace zq5::device

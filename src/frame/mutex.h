// SPDX-License-Identifier: Apache-2.0
// The named machine-wide mutex of the call frame and its scope guard.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"

namespace zq5::frame {

// The operating-system lock behind a zv_mutex, made once under its name.
class mutex_record {
 public:
  // Makes the lock under the system name of `name` (os_mutex_name) unless it exists already;
  // any later name is ignored, and costs nothing.
  void create(std::string_view name);
  bool created() const;
  // Takes the lock for the calling thread (recursive), waiting at most timeout_ms.
  platform::lock_outcome lock(std::uint32_t timeout_ms);
  // Releases one hold of the calling thread; returns the holds it has left.
  int unlock();
  // Holds of the calling thread.
  int hold_count() const;
  // Who held the lock when the calling thread's last wait timed out (0: unknown), and why the
  // lock was last found unusable.
  int last_holder() const;
  std::string problem() const;
  // The calling thread, holding the lock, lets its machine-wide half go while it waits for
  // something else, and takes it back (the threads of this process stay excluded throughout).
  void release_machine_wide();
  platform::lock_outcome retake_machine_wide(std::uint32_t timeout_ms);
  // Returns once no other process holds the lock, without taking it (platform::named_mutex).
  platform::lock_outcome wait_for_others(std::uint32_t timeout_ms);

 private:
  std::once_flag made_;
  std::unique_ptr<platform::named_mutex> handle_;
};

class zv_mutex {
 public:
  zv_mutex() = default;
  zv_mutex(const zv_mutex&) = delete;
  zv_mutex& operator=(const zv_mutex&) = delete;
  virtual ~zv_mutex() = default;

  mutex_record& record() { return record_; }

 private:
  mutex_record record_;
};

// "Global\" followed by the name unless the name already holds "Global\"; at most 255 chars.
std::string os_mutex_name(std::string_view name);

// Holds a zv_mutex for its scope, waiting at most the lock time-out setting. When the lock
// cannot be taken the scope holds nothing and says why: the caller must not go on unserialised.
class zv_auto_mutex {
 public:
  zv_auto_mutex(zv_mutex& mutex, std::string_view name);
  zv_auto_mutex(const zv_auto_mutex&) = delete;
  zv_auto_mutex& operator=(const zv_auto_mutex&) = delete;
  virtual ~zv_auto_mutex();

  bool holds() const { return held_ != nullptr; }
  platform::lock_outcome outcome() const { return outcome_; }

 private:
  zv_mutex* held_ = nullptr;
  platform::lock_outcome outcome_ = platform::lock_outcome::unusable;
};

// The process-wide mutex every export's frame takes.
zv_mutex& call_mutex();

// Pid of the process that held the call mutex when this thread's last call gave up waiting;
// 0 when unknown.
int call_mutex_holder();

}  // namespace zq5::frame

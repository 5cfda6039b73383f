// SPDX-License-Identifier: Apache-2.0
// A machine-wide named lock: every user may take it, no user can corrupt it, and a hold ends
// when its holder dies. Inside a process the threads are serialised first by a process-local
// lock, whatever becomes of the machine-wide one; holds are recursive per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zq5::platform {

enum class lock_outcome {
  acquired,   // the calling thread holds it (one more hold if it held it already)
  timed_out,  // another thread or process held it for the whole time-out
  unusable,   // the machine-wide object cannot be used safely; nothing is held
};

class named_mutex {
 public:
  virtual ~named_mutex() = default;
  // Waits at most timeout_ms in all (0: only tries).
  virtual lock_outcome lock(std::uint32_t timeout_ms) = 0;
  // Releases one hold of the calling thread; false when it held none.
  virtual bool unlock() = 0;
  // Holds of the calling thread.
  virtual int holds() const = 0;
  // The process that held the machine-wide lock when a lock of the calling thread last timed
  // out; 0 when unknown.
  virtual int last_holder() const = 0;
  // Why the machine-wide object was last found unusable; empty when it was not.
  virtual std::string problem() const = 0;
};

// The lock of that name. Every handle of one name in a process shares one state, so the threads
// of the process exclude each other through any of them. The machine-wide object (a file in the
// lock directory, locked with flock and never written) is opened, and created when missing, on
// the first lock.
std::unique_ptr<named_mutex> open_named_mutex(std::string_view name);

// The file behind a name, in the lock directory: "zq5-lock-", a sanitized prefix of the name for
// people reading the directory, and a 64-bit hash of every byte of the name.
std::string lock_file_path(std::string_view name);

}  // namespace zq5::platform

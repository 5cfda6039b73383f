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

  // For a marked lock: whether a process that does not share this process's hold has it. Any
  // thread may ask; once the lock file is open an answer costs one system call. False when the
  // lock file cannot be used (nobody can hold it through this library then).
  virtual bool held_elsewhere() = 0;
  // For the thread that holds the lock and must wait for something else meanwhile: the
  // machine-wide half goes, so that other processes may take it, while the threads of this
  // process stay excluded; retake_machine_wide takes it back within the time-out.
  virtual void release_machine_wide() = 0;
  virtual lock_outcome retake_machine_wide(std::uint32_t timeout_ms) = 0;
  // Returns once no other process holds the machine-wide lock (or after the time-out), without
  // taking it for this process: at once when a thread of this process holds it.
  virtual lock_outcome wait_for_others(std::uint32_t timeout_ms) = 0;
  // A new descriptor, left open across exec, of the open lock file through which the calling
  // thread holds the lock: a program started with it, named in ZQ5_HELD_TOKEN, shares the hold
  // (the kernel's lock belongs to the open file, not to the process). -1 when the thread holds
  // none or no descriptor is left.
  virtual int share_hold() = 0;
};

// Whether holds are marked for the calls of other processes to see (held_elsewhere): token
// locks are, the call lock is not. A name opened marked once stays marked in this process.
enum class hold_marking : bool { unmarked, marked };

// The lock of that name. Every handle of one name in a process shares one state, so the threads
// of the process exclude each other through any of them. The machine-wide object (a file in the
// lock directory, locked with flock and never written) is opened, and created when missing, on
// the first lock. A marked lock also carries, while it is held, a shared record lock (an open
// file description lock) on its file: a test of it from another process costs one system call
// and takes nothing, so that every call can ask whether another process holds the token.
std::unique_ptr<named_mutex> open_named_mutex(std::string_view name,
                                              hold_marking marking = hold_marking::unmarked);

// The file behind a name, in the lock directory: "zq5-lock-", a sanitized prefix of the name for
// people reading the directory, and a 64-bit hash of every byte of the name.
std::string lock_file_path(std::string_view name);

}  // namespace zq5::platform

// SPDX-License-Identifier: Apache-2.0
// A machine-wide named mutex: recursive for the owning thread, shared by every process and
// every user that opens the same name, and telling when its previous owner died holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zq5::platform {

enum class lock_outcome {
  acquired,   // the calling thread holds the mutex (one more hold if it held it already)
  abandoned,  // the previous owner died holding it; the calling thread now holds it
  timed_out,
  failed,
};

class named_mutex {
 public:
  virtual ~named_mutex() = default;
  // No time-out: wait without limit.
  virtual lock_outcome lock(std::optional<std::uint32_t> timeout_ms) = 0;
  // Releases one hold of the calling thread; false when it held none.
  virtual bool unlock() = 0;
};

// Opens the mutex of that name, creating it when no process has it yet. Any text is a valid
// name. nullptr when the operating system refuses.
std::unique_ptr<named_mutex> open_named_mutex(std::string_view name);

}  // namespace zq5::platform

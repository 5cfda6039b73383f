// SPDX-License-Identifier: Apache-2.0
// The named machine-wide mutex of the call frame and its scope guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"

namespace zq5::frame {

// The operating-system mutex behind a zv_mutex, created on first use under its name.
class mutex_record {
 public:
  // 0 created (or already created); 3 the mutex could not be created.
  int create(std::string_view name);
  // The hold count after taking the mutex, or -1 when it was not taken (time-out or failure).
  int lock(std::optional<std::uint32_t> timeout_ms);
  // Releases one hold of the calling thread; returns the holds left.
  int unlock();
  // Releases every hold this record still counts.
  void destroy();

  bool created() const { return handle_ != nullptr; }
  int hold_count() const { return holds_.load(); }

 private:
  std::unique_ptr<platform::named_mutex> handle_;
  std::atomic<int> holds_{0};
};

class zv_mutex {
 public:
  zv_mutex() = default;
  zv_mutex(const zv_mutex&) = delete;
  zv_mutex& operator=(const zv_mutex&) = delete;
  virtual ~zv_mutex();

  // Record allocated on first use; the name counts only when the record is first created.
  mutex_record& record();

 private:
  std::unique_ptr<mutex_record> record_;
};

// "Global\" followed by the name unless the name already holds "Global\"; at most 255 chars.
std::string os_mutex_name(std::string_view name);

// Holds a zv_mutex for its scope (no time-out). When the mutex cannot be created or taken, the
// scope runs without it: an export never fails because of the mutex.
class zv_auto_mutex {
 public:
  zv_auto_mutex(zv_mutex& mutex, std::string_view name);
  zv_auto_mutex(const zv_auto_mutex&) = delete;
  zv_auto_mutex& operator=(const zv_auto_mutex&) = delete;
  virtual ~zv_auto_mutex();

  bool holds() const { return held_ != nullptr; }

 private:
  zv_mutex* held_ = nullptr;
};

// The process-wide mutex every export's frame takes.
zv_mutex& call_mutex();

}  // namespace zq5::frame

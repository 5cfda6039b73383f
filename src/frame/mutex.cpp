// SPDX-License-Identifier: Apache-2.0
#include "frame/mutex.h"

namespace zq5::frame {

int mutex_record::create(std::string_view name) {
  if (handle_) return 0;
  handle_ = platform::open_named_mutex(name);
  return handle_ ? 0 : 3;
}

int mutex_record::lock(std::optional<std::uint32_t> timeout_ms) {
  if (!handle_) return -1;
  for (;;) {
    switch (handle_->lock(timeout_ms)) {
      case platform::lock_outcome::acquired:
        return holds_.fetch_add(1) + 1;
      case platform::lock_outcome::abandoned:
        // A process died holding it: this thread owns it now. Release that inherited hold and
        // wait again like any other caller.
        handle_->unlock();
        continue;
      case platform::lock_outcome::timed_out:
      case platform::lock_outcome::failed:
        // Not taken: timed out, or unusable (not recoverable) and the caller goes on without it.
        return -1;
    }
  }
}

int mutex_record::unlock() {
  if (!handle_ || holds_.load() < 1) return 0;
  if (!handle_->unlock()) return holds_.load();
  return holds_.fetch_sub(1) - 1;
}

void mutex_record::destroy() {
  while (handle_ && holds_.load() > 0) {
    if (!handle_->unlock()) break;
    holds_.fetch_sub(1);
  }
  handle_.reset();
}

zv_mutex::~zv_mutex() {
  if (record_) record_->destroy();
}

mutex_record& zv_mutex::record() {
  if (!record_) record_ = std::make_unique<mutex_record>();
  return *record_;
}

std::string os_mutex_name(std::string_view name) {
  constexpr std::string_view prefix = "Global\\";
  std::string full;
  if (name.find(prefix) != std::string_view::npos) {
    full.assign(name);
  } else {
    full.assign(prefix);
    full.append(name);
  }
  if (full.size() > 255) full.resize(255);
  return full;
}

zv_auto_mutex::zv_auto_mutex(zv_mutex& mutex, std::string_view name) {
  mutex_record& record = mutex.record();
  if (!record.created()) record.create(os_mutex_name(name));
  if (record.created() && record.lock(std::nullopt) >= 0) held_ = &mutex;
}

zv_auto_mutex::~zv_auto_mutex() {
  if (held_ != nullptr) held_->record().unlock();
}

zv_mutex& call_mutex() {
  static zv_mutex mutex;
  return mutex;
}

}  // namespace zq5::frame

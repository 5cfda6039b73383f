// SPDX-License-Identifier: Apache-2.0
#include "frame/mutex.h"

#include "platform/settings.h"

namespace zq5::frame {

// Makes a scope the holder of one named system lock. The guard's constructor creates the lock if
// needed, waits for it and remembers the mutex only when it was acquired, so the destructor
// releases just what was taken. While no handle exists, record calls return fallbacks instead of
// dereferencing null.
void mutex_record::create(std::string_view name) {
  std::call_once(made_, [&] { handle_ = platform::open_named_mutex(os_mutex_name(name)); });
}

bool mutex_record::created() const {
  return handle_ != nullptr;
}

platform::lock_outcome mutex_record::lock(std::uint32_t timeout_ms) {
  if (!handle_) return platform::lock_outcome::unusable;
  return handle_->lock(timeout_ms);
}

int mutex_record::unlock() {
  // A failed release also gives 0, the same as giving up the last hold.
  if (!handle_ || !handle_->unlock()) return 0;
  return handle_->holds();
}

int mutex_record::hold_count() const {
  return handle_ ? handle_->holds() : 0;
}

int mutex_record::last_holder() const {
  return handle_ ? handle_->last_holder() : 0;
}

std::string mutex_record::problem() const {
  return handle_ ? handle_->problem() : std::string("the lock was never made");
}

void mutex_record::release_machine_wide() {
  if (handle_) handle_->release_machine_wide();
}

platform::lock_outcome mutex_record::retake_machine_wide(std::uint32_t timeout_ms) {
  if (!handle_) return platform::lock_outcome::unusable;
  return handle_->retake_machine_wide(timeout_ms);
}

platform::lock_outcome mutex_record::wait_for_others(std::uint32_t timeout_ms) {
  if (!handle_) return platform::lock_outcome::unusable;
  return handle_->wait_for_others(timeout_ms);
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
  // A 250-character name grows to 257 with the prefix and loses its last two, so names differing
  // only there share one lock.
  if (full.size() > 255) full.resize(255);
  return full;
}

zv_auto_mutex::zv_auto_mutex(zv_mutex& mutex, std::string_view name) {
  mutex_record& record = mutex.record();
  record.create(name);
  outcome_ = record.lock(platform::lock_timeout_ms());
  if (outcome_ == platform::lock_outcome::acquired) held_ = &mutex;
}

zv_auto_mutex::~zv_auto_mutex() {
  if (held_ != nullptr) held_->record().unlock();
}

zv_mutex& call_mutex() {
  static zv_mutex mutex;
  return mutex;
}

int call_mutex_holder() {
  return call_mutex().record().last_holder();
}

}  // namespace zq5::frame

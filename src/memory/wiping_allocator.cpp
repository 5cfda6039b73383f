// SPDX-License-Identifier: Apache-2.0
#include "memory/wiping_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zq5::memory {
namespace {

std::atomic<release_observer> observer{nullptr};

}  // namespace

// A plain memset that the compiler may not drop as dead: the barrier makes it assume the bytes
// are read afterwards. Whole words at a time, where byte-wise volatile stores cost a command
// buffer's wipe a couple of microseconds on every exchange.
void wipe(void* bytes, std::size_t n) noexcept {
  if (bytes == nullptr || n == 0) return;
  std::memset(bytes, 0, n);
  __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

void* acquire_storage(std::size_t bytes) {
  return ::operator new(bytes);
}

void release_storage(void* storage, std::size_t bytes) noexcept {
  if (storage == nullptr) return;
  const release_observer seen = observer.load(std::memory_order_acquire);
  if (seen != nullptr) seen(release_phase::before_wipe, static_cast<std::uint8_t*>(storage), bytes);
  wipe(storage, bytes);
  if (seen != nullptr) seen(release_phase::after_wipe, static_cast<std::uint8_t*>(storage), bytes);
  ::operator delete(storage);
}

void assign_bytes(wiped_bytes& into, const std::uint8_t* bytes, std::size_t n) {
  into.clear();  // nothing to carry over when the storage grows
  append_bytes(into, bytes, n);
}

void append_bytes(wiped_bytes& into, const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return;
  const std::size_t at = into.size();
  if (n > into.capacity() - at) {
    wiped_bytes grown;
    grown.reserve(std::max(at + n, 2 * into.capacity()));
    grown.resize(at);
    if (at != 0) std::memcpy(grown.data(), into.data(), at);
    into.swap(grown);
  }
  into.resize(at + n);
  std::memcpy(into.data() + at, bytes, n);
}

void set_release_observer(release_observer replacement) noexcept {
  observer.store(replacement, std::memory_order_release);
}

}  // namespace zq5::memory

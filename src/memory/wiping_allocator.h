// SPDX-License-Identifier: Apache-2.0
// Heap storage that is overwritten with zeros before it goes back to the allocator, and the byte
// vector built on it: the buffer type for command data, which can hold PIN blocks and keys. A
// vector that grows releases its old storage through the same allocator, so no copy it leaves
// behind keeps the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace zq5::memory {

// Zeros n bytes in a way the compiler may not drop as dead.
void wipe(void* bytes, std::size_t n) noexcept;

void* acquire_storage(std::size_t bytes);
// Wipes, then frees.
void release_storage(void* storage, std::size_t bytes) noexcept;

template <typename T>
class wiping_allocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  wiping_allocator() noexcept = default;
  template <typename U>
  wiping_allocator(const wiping_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(acquire_storage(n * sizeof(T)));
  }
  void deallocate(T* storage, std::size_t n) noexcept { release_storage(storage, n * sizeof(T)); }

  template <typename U>
  bool operator==(const wiping_allocator<U>&) const noexcept {
    return true;
  }
};

using wiped_bytes = std::vector<std::uint8_t, wiping_allocator<std::uint8_t>>;

// A block of wiping storage of a fixed size, left unset: for a buffer sized for the largest
// message, which a vector would zero a byte at a time each time it is made.
class wiped_block {
 public:
  explicit wiped_block(std::size_t size)
      : bytes_(static_cast<std::uint8_t*>(acquire_storage(size))), size_(size) {}
  ~wiped_block() { release_storage(bytes_, size_); }
  wiped_block(const wiped_block&) = delete;
  wiped_block& operator=(const wiped_block&) = delete;

  std::uint8_t* data() noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::uint8_t* bytes_;
  std::size_t size_;
};

// Replacing and appending bytes in one memcpy each: the vector's own range functions construct
// element by element through this allocator, a byte at a time. A vector that must grow moves to
// new storage; the old one is wiped as it goes.
void assign_bytes(wiped_bytes& into, const std::uint8_t* bytes, std::size_t n);
void append_bytes(wiped_bytes& into, const std::uint8_t* bytes, std::size_t n);

// Test seam: when set, sees every block of wiping storage while it is still allocated, once
// before the wipe and once after. nullptr removes it.
enum class release_phase : std::uint8_t { before_wipe, after_wipe };
using release_observer = void (*)(release_phase phase, const std::uint8_t* bytes,
                                  std::size_t length);
void set_release_observer(release_observer observer) noexcept;

}  // namespace zq5::memory

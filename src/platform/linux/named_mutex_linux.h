// SPDX-License-Identifier: Apache-2.0
// Where a named mutex lives: a file in the shared-memory file system, named after the mutex.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zq5::platform {

// The shared-memory directory the mutex objects are created in.
inline constexpr std::string_view k_shm_directory = "/dev/shm";

// The object's content; a process only ever sees it fully initialised.
struct shared_mutex_block {
  std::uint32_t magic;   // "ZQ5M" once the mutex is initialised
  std::uint32_t layout;  // layout version and the size of the mutex
  pthread_mutex_t mutex;
};

// File name (no directory) of the object behind a mutex name: "zq5-mtx-", a sanitized prefix of
// the name for people reading the directory, and a 64-bit hash of every byte of the name.
std::string shm_object_name(std::string_view mutex_name);

}  // namespace zq5::platform

// SPDX-License-Identifier: Apache-2.0
// The token's own lock: an object of the token that no other user can replace (the device node
// of a real token; the directory of a virtual token's socket, private to its user). Every process
// that talks to the token locks the same object, whatever lock directory, lock file or namespace
// it uses for the call lock, so that two processes never talk to one token at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/named_mutex.h"

namespace zq5::platform {

class token_anchor {
 public:
  virtual ~token_anchor() = default;
  // The object locked (device and inode), {0, 0} when none: tokens may share one.
  virtual std::pair<std::uint64_t, std::uint64_t> identity() const = 0;
  // Waits at most timeout_ms (0: only tries); not recursive: one hold per object.
  virtual lock_outcome lock(std::uint32_t timeout_ms) = 0;
  virtual void unlock() = 0;
};

// The anchor of the token that a device path names, opened (not locked); nullptr when the path
// names no object of a token (an adopted channel, a device of the tests). An object that cannot
// be opened, or that others could replace, gives an anchor whose lock is unusable.
std::unique_ptr<token_anchor> open_token_anchor(std::string_view device_path);

}  // namespace zq5::platform

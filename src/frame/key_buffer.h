// SPDX-License-Identifier: Apache-2.0
// The bytes a session key has received but not yet passed to the token: the tail of an update
// that does not fill a block, and with padding the last block a decryption holds back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "memory/wiping_allocator.h"

namespace zq5::frame {

class key_buffer {
 public:
  // Empties the buffer for a new operation on blocks of block_length bytes (never 0).
  void reset(std::uint32_t block_length) {
    block_ = std::max<std::uint32_t>(block_length, 1);
    bytes_.clear();
    start_ = 0;
  }
  void append(std::span<const std::uint8_t> data) {
    if (start_ != 0) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    memory::append_bytes(bytes_, data.data(), data.size());
  }
  std::size_t held() const { return bytes_.size() - start_; }
  std::span<const std::uint8_t> data() const { return std::span(bytes_).subspan(start_); }
  // Drops the first n held bytes (at most all of them).
  void consume(std::size_t n) {
    start_ += std::min(n, held());
    if (start_ == bytes_.size()) {
      bytes_.clear();
      start_ = 0;
    }
  }
  // Releases the storage (wiped).
  void release() {
    memory::wiped_bytes().swap(bytes_);
    start_ = 0;
  }
  std::uint32_t block() const { return block_; }

 private:
  memory::wiped_bytes bytes_;
  std::size_t start_ = 0;
  std::uint32_t block_ = 16;
};

}  // namespace zq5::frame

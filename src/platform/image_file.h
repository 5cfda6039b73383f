// SPDX-License-Identifier: Apache-2.0
// A disk image held in a host file: positioned reads and writes of whole lengths, and a sync
// that reaches the disk. No mapping: a host disk that fills up gives a failed write, not a
// signal that kills the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq5::platform {

class image_file {
 public:
  image_file() = default;
  ~image_file();
  image_file(image_file&& other) noexcept;
  image_file& operator=(image_file&& other) noexcept;
  image_file(const image_file&) = delete;
  image_file& operator=(const image_file&) = delete;

  // Opens an existing regular file (a directory, device or pipe is refused). On failure the
  // object stays closed and error() says why.
  bool open(const std::string& path, bool writable);
  void close();

  bool is_open() const { return handle_ >= 0; }
  bool writable() const { return writable_; }
  // Bytes in the file, as found at open and grown by writes past its end.
  std::uint64_t size() const { return size_; }

  // Transfers exactly length bytes at offset, or fails: a short transfer is a failure, and so
  // is a read past the end of the file.
  bool read_at(std::uint64_t offset, void* buffer, std::size_t length);
  bool write_at(std::uint64_t offset, const void* data, std::size_t length);
  // Returns once the written data is on the disk.
  bool sync();

  // Why the last open, transfer or sync failed.
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what);

  int handle_ = -1;
  bool writable_ = false;
  std::uint64_t size_ = 0;
  std::string error_;
};

}  // namespace zq5::platform

// SPDX-License-Identifier: Apache-2.0
// Moving file contents between the host and the volume, for zq5 fat cp and cat. A host
// destination is written under a temporary name and renamed into place once complete; a volume
// destination is removed again unless the copy completes: no partial file is ever left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fat_cli.h"
#include "host_output.h"

namespace zq5::cli {
class progress;
}

namespace zq5::cli::fat {

// Small enough to stay in the L2 cache between the read into it and the write out of it (with
// 4 MiB every byte goes through main memory twice); a volume write leaves its FAT changes in the
// cache, so the chunk size does not set the number of requests.
inline constexpr std::size_t k_chunk = 256u << 10;

// One transfer buffer for every file of a command, left uninitialised.
std::uint8_t* transfer_buffer();

// "PATH: <the host's reason from errno>", reported as a local file failure; exit_io.
int host_error(const fat_context& c, const std::string& path);

// A volume file being written; removed again unless the copy completes.
class volume_output {
 public:
  explicit volume_output(std::string path) : path_(std::move(path)) {}
  ~volume_output();
  volume_output(const volume_output&) = delete;
  volume_output& operator=(const volume_output&) = delete;

  unsigned open();
  sd::fat_file& file() { return *file_; }
  unsigned commit();

 private:
  std::string path_;
  std::unique_ptr<sd::fat_file> file_ = std::make_unique<sd::fat_file>();
  bool open_ = false;
};

// A volume file being read.
class volume_input {
 public:
  volume_input() = default;
  ~volume_input();
  volume_input(const volume_input&) = delete;
  volume_input& operator=(const volume_input&) = delete;

  unsigned open(const std::string& path);
  sd::fat_file& file() { return *file_; }

 private:
  std::unique_ptr<sd::fat_file> file_ = std::make_unique<sd::fat_file>();
  bool open_ = false;
};

// Copies an open volume file to fd, advancing the progress (may be null); an exit code.
int copy_open_file(const fat_context& c, sd::fat_file& f, const std::string& shown, int fd,
                   progress* shown_progress);

}  // namespace zq5::cli::fat

// SPDX-License-Identifier: Apache-2.0
// The block driver of a disk image in a host file (zq5 fat, tests, tools).
#pragma once

#include <cstdint>
#include <string>

#include "platform/image_file.h"
#include "securedisk/disk.h"

namespace zq5::securedisk {

class image_disk_driver final : public disk_driver {
 public:
  // The file is opened by open(); a read-only image is a write-protected disk.
  image_disk_driver(std::string path, std::uint16_t sector_size, bool read_only);
  // Takes an image the caller opened already (and could report on when it failed).
  image_disk_driver(platform::image_file file, std::uint16_t sector_size);

  // The disk has the image's whole sectors; bytes past the last whole sector are not used.
  int open(disk_geometry& geometry) override;
  void close() override;
  int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) override;
  int read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) override;
  int sync() override;
  const void* device() const override { return this; }

  // Why the last operation failed.
  const std::string& error() const { return error_; }

  // With deferred syncs, sync() leaves the written data to sync_written(): a tool that closes
  // thousands of files in one run syncs the image once, at its end, instead of once per file.
  void defer_syncs(bool defer) { defer_syncs_ = defer; }
  // Syncs when something was written since the last sync; 0 when that succeeded or was not
  // needed.
  int sync_written();

 private:
  bool span(std::uint32_t sector, std::uint32_t count, std::uint64_t& offset,
            std::size_t& length) const;

  std::string path_;
  std::uint16_t sector_size_;
  bool read_only_;
  std::uint32_t sector_count_ = 0;
  bool defer_syncs_ = false;
  bool unsynced_ = false;  // written since the last sync
  platform::image_file file_;
  std::string error_;
};

}  // namespace zq5::securedisk

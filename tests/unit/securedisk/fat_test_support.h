// SPDX-License-Identifier: Apache-2.0
// Helpers for FAT engine tests: a RAM disk bound to drive 0, file helpers, external tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ram_disk.h"
#include "securedisk/disk.h"
#include "securedisk/fat_engine.h"
#include "securedisk/image_disk.h"

namespace zq5::securedisk::testing {

// A disk whose sectors are kept only once written, for large geometries.
class sparse_disk_driver final : public disk_driver {
 public:
  sparse_disk_driver(std::uint32_t sectors, std::uint16_t sector_size)
      : sectors_(sectors), sector_size_(sector_size) {}
  int open(disk_geometry& g) override {
    g.sector_size = sector_size_;
    g.sector_count = sectors_;
    return 0;
  }
  int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      // Creates the sector on its first write and replaces it whole afterwards.
      store_[sector + i].assign(data + i * sector_size_, data + (i + 1) * sector_size_);
    }
    return 0;
  }
  int read(std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      // Uses find rather than operator[], so that reading an unwritten sector returns zeros
      // without adding it to the map.
      auto it = store_.find(sector + i);
      if (it == store_.end()) {
        std::fill(buffer + i * sector_size_, buffer + (i + 1) * sector_size_, 0);
      } else {
        std::copy(it->second.begin(), it->second.end(), buffer + i * sector_size_);
      }
    }
    return 0;
  }
  const void* device() const override { return this; }
  // Gives tests direct access to the written sectors, keyed by sector number; a missing key reads
  // as zeros.
  std::map<std::uint32_t, std::vector<std::uint8_t>>& store() { return store_; }

 private:
  std::uint32_t sectors_;
  std::uint16_t sector_size_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> store_;
};

// Binds drive 0 to a RAM disk and registers a fresh volume object.
class ram_volume {
 public:
  explicit ram_volume(std::uint32_t sectors, std::uint16_t sector_size = 512)
      : disk(sectors, sector_size) {
    bind();
  }
  explicit ram_volume(std::vector<std::uint8_t> image, std::uint16_t sector_size = 512)
      : disk(std::move(image), sector_size) {
    bind();
  }
  // The body runs before the members are destroyed, so both resets happen while the volume and the
  // disk still exist.
  ~ram_volume() {
    fat_reset_engine();
    disk_reset();
  }
  ram_volume(const ram_volume&) = delete;
  ram_volume& operator=(const ram_volume&) = delete;

  // Kept out of the constructors because ASSERT_EQ returns from the enclosing function, which a
  // constructor does not allow. A failure therefore leaves only bind, and the test carries on;
  // volume is still null if the first attach failed. The resets come first, so a repeated call
  // drops the old registration before the old volume object is replaced.
  void bind() {
    fat_reset_engine();
    disk_reset();
    ASSERT_EQ(disk_attach(0, std::make_unique<ram_disk_driver>(disk)), 0);
    volume = std::make_unique<fat_volume>();
    ASSERT_EQ(fat_register_volume(0, volume.get()), fat_ok);
  }

  ram_disk disk;
  // Declared after disk and so destroyed before it.
  std::unique_ptr<fat_volume> volume;
};

// Creates or replaces the file and returns the first error. With chunk 0 the data goes out in one
// fat_write; otherwise in pieces, so 1000 bytes with chunk 300 become 300, 300, 300 and 100. Empty
// data skips the loop and leaves an empty file.
inline fat_result write_file(const std::string& path, const std::vector<std::uint8_t>& data,
                             std::uint32_t chunk = 0) {
  auto f = std::make_unique<fat_file>();
  fat_result r = fat_open(*f, path.c_str(), fat_mode_write | fat_mode_create_always);
  if (r != fat_ok) return r;
  std::size_t at = 0;
  while (at < data.size()) {
    std::uint32_t n = static_cast<std::uint32_t>(data.size() - at);
    if (chunk != 0 && n > chunk) n = chunk;
    std::uint32_t done = 0;
    r = fat_write(*f, data.data() + at, n, done);
    if (r != fat_ok) return r;
    // A short write still returns fat_ok, so the count has to be checked as well.
    if (done != n) return fat_denied;
    at += n;
  }
  // The result of closing is returned too, so an error that appears only then is not lost.
  return fat_close(*f);
}

inline fat_result read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  auto f = std::make_unique<fat_file>();
  fat_result r = fat_open(*f, path.c_str(), fat_mode_read);
  if (r != fat_ok) return r;
  out.assign(f->size(), 0);
  std::uint32_t done = 0;
  r = fat_read(*f, out.data(), static_cast<std::uint32_t>(out.size()), done);
  if (r != fat_ok) return r;
  // The buffer was sized from the file's own size, so fewer bytes read means that the size and the
  // data disagree.
  if (done != out.size()) return fat_internal_error;
  return fat_close(*f);
}

struct listed_entry {
  std::string name;  // long name, else the 8.3 name
  std::string short_name;
  std::uint32_t size;
  std::uint8_t attr;
};

// Replaces the contents of out with the entries in directory order. After an error, out keeps the
// entries read so far.
inline fat_result list_dir(const std::string& path, std::vector<listed_entry>& out) {
  out.clear();
  auto d = std::make_unique<fat_dir>();
  fat_result r = fat_open_dir(*d, path.c_str());
  if (r != fat_ok) return r;
  for (;;) {
    fat_file_info info;
    r = fat_read_dir(*d, info);
    if (r != fat_ok) return r;
    // An empty short name with fat_ok marks the end of the directory.
    if (info.short_name[0] == 0) return fat_ok;
    out.push_back({info.long_name[0] ? info.long_name : info.short_name, info.short_name, info.size,
                   info.attr});
  }
}

// Fills the buffer from a xorshift generator, so a test can rebuild the same bytes from n and seed
// to compare them. The + 1 matters for seed 0: a zero state would stay zero for ever, whereas
// starting at 1 gives 0x42021 and a first byte of 0x21.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// External tools ------------------------------------------------------------------------

struct command_result {
  // Stays -1 when the command could not be started.
  int status = -1;
  std::string output;  // stdout and stderr together
};

command_result run_command(const std::string& command);
bool have_tool(const std::string& name);

// A temporary directory removed at the end of the test.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  // Only joins the path; nothing is created.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns an empty vector for a file that cannot be opened, just as for an empty one.
std::vector<std::uint8_t> read_host_file(const std::string& path);
void write_host_file(const std::string& path, const std::vector<std::uint8_t>& data);

}  // namespace zq5::securedisk::testing

// SPDX-License-Identifier: Apache-2.0
// Fuzz target: mounts a fuzzed disk image, walks and reads everything, then writes, renames
// and removes. The image is the start of a 1 GiB disk that reads as zeros past the input, so
// small inputs can claim FAT16 and FAT32 geometries. Every write must land inside the volume.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "securedisk/disk.h"
#include "securedisk/fat_engine.h"

namespace {

using namespace zq5::securedisk;

constexpr std::uint32_t kDiskSectors = 1u << 21;
constexpr std::size_t kMaxInput = 1u << 20;

class fuzz_disk final : public disk_driver {
 public:
  fuzz_disk(const std::uint8_t* data, std::size_t size) : base_(data, data + size) {}
  int open(disk_geometry& g) override {
    g.sector_size = 512;
    g.sector_count = kDiskSectors;
    return 0;
  }
  int read(std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t* out = buf + std::size_t{i} * 512;
      const auto it = written_.find(sector + i);
      if (it != written_.end()) {
        std::memcpy(out, it->second.data(), 512);
        continue;
      }
      const std::size_t at = (std::size_t{sector} + i) * 512;
      std::memset(out, 0, 512);
      if (at < base_.size())
        std::memcpy(out, base_.data() + at, std::min<std::size_t>(512, base_.size() - at));
    }
    return 0;
  }
  int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t s = sector + i;
      if (s < lo_ || s >= hi_) std::abort();  // outside the mounted volume
      auto& v = written_[s];
      v.assign(data + std::size_t{i} * 512, data + std::size_t{i + 1} * 512);
    }
    return 0;
  }
  const void* device() const override { return this; }
  void allow(std::uint32_t lo, std::uint32_t hi) {
    lo_ = lo;
    hi_ = hi;
  }

 private:
  std::vector<std::uint8_t> base_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> written_;
  std::uint32_t lo_ = 0;
  std::uint32_t hi_ = 0;
};

void walk(const std::string& dir, int depth, int& budget) {
  if (depth > 6 || budget <= 0) return;
  auto d = std::make_unique<fat_dir>();
  if (fat_open_dir(*d, dir.c_str()) != fat_ok) return;
  std::vector<std::pair<std::string, bool>> children;
  for (int i = 0; i < 200 && --budget > 0; ++i) {
    fat_file_info info;
    if (fat_read_dir(*d, info) != fat_ok || info.short_name[0] == 0) break;
    const std::string name = info.long_name[0] ? info.long_name : info.short_name;
    if (name == "." || name == "..") continue;
    children.emplace_back(dir + "/" + name, (info.attr & fat_attr_directory) != 0);
  }
  std::vector<std::uint8_t> buf(4096);
  for (const auto& [path, is_dir] : children) {
    if (is_dir) {
      walk(path, depth + 1, budget);
      continue;
    }
    auto f = std::make_unique<fat_file>();
    if (fat_open(*f, path.c_str(), fat_mode_read) != fat_ok) continue;
    std::uint32_t n = 0;
    for (int k = 0; k < 16 && fat_read(*f, buf.data(), 4096, n) == fat_ok && n > 0; ++k) {
    }
    (void)fat_seek(*f, f->fsize / 2);
    (void)fat_read(*f, buf.data(), 100, n);
    (void)fat_close(*f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  fat_reset_engine();
  disk_reset();
  auto driver = std::make_unique<fuzz_disk>(data, size);
  fuzz_disk* disk = driver.get();
  if (disk_attach(0, std::move(driver)) != 0) return 0;
  auto vol = std::make_unique<fat_volume>();
  fat_register_volume(0, vol.get());
  std::uint32_t free_clusters = 0;
  fat_volume* fs = nullptr;
  if (fat_change_dir("0:/") != fat_ok) {
    fat_reset_engine();
    disk_reset();
    return 0;
  }
  // Writes are allowed from the volume's first sector to the end of its data area.
  disk->allow(vol->volbase, vol->database + (vol->n_fatent - 2) * vol->csize);
  int budget = 1500;
  walk("0:", 0, budget);
  char cwd[300];
  (void)fat_get_free("0:/", free_clusters, fs);
  std::vector<std::uint8_t> payload(5000, 0x5A);
  auto f = std::make_unique<fat_file>();
  if (fat_open(*f, "0:/fuzz written file.txt", fat_mode_write | fat_mode_create_always) == fat_ok) {
    std::uint32_t n = 0;
    (void)fat_write(*f, payload.data(), static_cast<std::uint32_t>(payload.size()), n);
    (void)fat_seek(*f, 20000);
    (void)fat_close(*f);
  }
  (void)fat_make_dir("0:/fuzz dir");
  (void)fat_rename("0:/fuzz written file.txt", "fuzz dir/moved.txt");
  (void)fat_change_dir("0:/fuzz dir");
  (void)fat_get_cwd(cwd, sizeof cwd);
  (void)fat_change_dir("0:/");
  budget = 1500;
  walk("0:", 0, budget);
  (void)fat_remove("0:/fuzz dir/moved.txt");
  (void)fat_remove("0:/fuzz dir");
  fat_reset_engine();
  disk_reset();
  return 0;
}

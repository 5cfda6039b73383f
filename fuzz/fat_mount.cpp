// SPDX-License-Identifier: Apache-2.0
// Fuzz target: mounts a fuzzed disk image, then runs a short script of operations taken from
// the end of the input: list every directory, read the files, create, write, grow and cut
// files, make directories, rename, remove, check and repair. The disk is 16 MiB held in
// memory: the input, then zeros, so small inputs can claim large geometries; its sector size
// is the one the input's boot sector names when that is a valid one. Every write must land
// inside the mounted volume, and a repaired volume must check clean.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "securedisk/disk.h"
#include "securedisk/fat_engine.h"

namespace {

using namespace zq5::securedisk;

constexpr std::size_t kDiskBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxInput = std::size_t{1} << 20;

// The disk's bytes: zero except for the input and what a run wrote, which is zeroed again
// after the run, so no input pays for clearing 16 MiB.
std::uint8_t* disk_bytes() {
  static std::uint8_t* const bytes = static_cast<std::uint8_t*>(std::calloc(kDiskBytes, 1));
  return bytes;
}

class memory_disk final : public disk_driver {
 public:
  explicit memory_disk(std::uint16_t sector_size) : sector_size_(sector_size) {}
  int open(disk_geometry& g) override {
    g.sector_size = sector_size_;
    g.sector_count = static_cast<std::uint32_t>(kDiskBytes / sector_size_);
    return 0;
  }
  int read(std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) override {
    const auto [at, length] = span(sector, count);
    std::memcpy(buf, disk_bytes() + at, length);
    return 0;
  }
  int write(const std::uint8_t* data, std::uint32_t sector, std::uint32_t count) override {
    if (sector < write_from_ || sector >= write_to_ || count > write_to_ - sector) std::abort();
    const auto [at, length] = span(sector, count);
    std::memcpy(disk_bytes() + at, data, length);
    written_.emplace_back(at, length);
    return 0;
  }
  const void* device() const override { return this; }

  void allow_writes(std::uint32_t from, std::uint32_t to) {
    write_from_ = from;
    write_to_ = to;
  }
  const std::vector<std::pair<std::size_t, std::size_t>>& written() const { return written_; }

 private:
  // The disk layer checks ranges before a driver sees them; a transfer outside the disk here
  // is a fault of that check.
  std::pair<std::size_t, std::size_t> span(std::uint32_t sector, std::uint32_t count) const {
    const std::size_t at = std::size_t{sector} * sector_size_;
    const std::size_t length = std::size_t{count} * sector_size_;
    if (count == 0 || at >= kDiskBytes || length > kDiskBytes - at) std::abort();
    return {at, length};
  }

  std::uint16_t sector_size_;
  std::uint32_t write_from_ = 0;  // no writes before the volume is mounted
  std::uint32_t write_to_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> written_;
};

// The sector size named at offset 11 of the first sector when it is one the disk layer takes.
std::uint16_t sector_size_of(const std::uint8_t* data, std::size_t size) {
  if (size < 13) return 512;
  const unsigned named = data[11] | data[12] << 8;
  return named == 1024 || named == 2048 || named == 4096 ? static_cast<std::uint16_t>(named) : 512;
}

struct budget {
  int entries = 0;
  std::uint32_t bytes = 0;
};

void read_file(const std::string& path, budget& left, std::vector<std::uint8_t>& buf) {
  auto f = std::make_unique<fat_file>();
  if (fat_open(*f, path.c_str(), fat_mode_read) != fat_ok) return;
  std::uint32_t n = 0;
  while (left.bytes > 0 && fat_read(*f, buf.data(), 8192, n) == fat_ok && n > 0) {
    left.bytes -= std::min(left.bytes, n);
  }
  (void)fat_seek(*f, f->size() / 2);
  (void)fat_read(*f, buf.data(), 100, n);
  (void)fat_close(*f);
}

// Lists every directory below dir; reads the files while the byte budget lasts.
void walk(const std::string& dir, int depth, budget& left, std::vector<std::uint8_t>& buf) {
  if (depth > 8 || left.entries <= 0) return;
  auto d = std::make_unique<fat_dir>();
  if (fat_open_dir(*d, dir.c_str()) != fat_ok) return;
  std::vector<std::pair<std::string, bool>> children;
  while (--left.entries > 0) {
    fat_file_info info;
    if (fat_read_dir(*d, info) != fat_ok || info.short_name[0] == 0) break;
    const std::string name = info.long_name[0] ? info.long_name : info.short_name;
    if (name == "." || name == "..") continue;
    children.emplace_back(dir + "/" + name, (info.attr & fat_attr_directory) != 0);
  }
  for (const auto& [path, is_dir] : children) {
    if (is_dir) {
      walk(path, depth + 1, left, buf);
    } else if (left.bytes > 0) {
      read_file(path, left, buf);
    }
  }
}

const char* const kNames[] = {
    "0:/FUZZ.TXT",           "0:/fuzz written file.txt",
    "0:/fuzz dir/moved.txt", "0:/fuzz dir/long name prefix 00001.txt",
    "0:/fuzz dir",           "0:/fuzz dir/deeper",
    "0:/fuzz dir/deeper/x",  "0:/README.TXT",
};

const char* name_of(unsigned arg) {
  return kNames[arg % std::size(kNames)];
}

// Creates or opens a file, writes `amount` bytes at its end, grows it by a seek and cuts it.
void write_file(const char* path, std::uint32_t amount, bool keep) {
  static const std::vector<std::uint8_t> payload(std::size_t{1} << 20, 0x5A);
  auto f = std::make_unique<fat_file>();
  const std::uint8_t mode = keep ? fat_mode_open_always : fat_mode_create_always;
  if (fat_open(*f, path, fat_mode_read | fat_mode_write | mode) != fat_ok) return;
  std::uint32_t n = 0;
  (void)fat_seek(*f, f->size());
  (void)fat_write(*f, payload.data(), std::min<std::uint32_t>(amount, payload.size()), n);
  (void)fat_sync(*f);
  if (keep) {
    (void)fat_seek(*f, f->size() + 3000);
    (void)fat_write(*f, payload.data(), 10, n);
    (void)fat_seek(*f, f->size() / 3);
    (void)fat_truncate(*f);
  }
  (void)fat_close(*f);
}

// Files whose long names share a prefix, so that their aliases need numeric tails.
void create_similar(unsigned count) {
  char name[64];
  for (unsigned i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "0:/long name prefix %05u.txt", i);
    auto f = std::make_unique<fat_file>();
    if (fat_open(*f, name, fat_mode_write | fat_mode_create_new) != fat_ok) return;
    (void)fat_close(*f);
  }
}

void check(bool repair) {
  fat_check_report report;
  if (fat_check(0, repair, report) != fat_ok || !repair) return;
  // What a repair leaves must check clean.
  fat_check_report after;
  if (fat_check(0, false, after) == fat_ok && after.damaged()) std::abort();
}

// One operation of the input's script: the low four bits of the byte pick it, the high four
// are its argument. The costly ones (check, free count) have one code each, so that most
// inputs stay cheap.
void run_operation(std::uint8_t op, std::vector<std::uint8_t>& buf) {
  const unsigned arg = op >> 4;
  budget left;
  switch (op & 15u) {
    case 0:
    case 1:
      left.entries = 16 * static_cast<int>(arg + 1);
      walk("0:", 0, left, buf);
      break;
    case 2:
    case 3:
      left.entries = 64;
      left.bytes = 1024u * (arg + 1);
      walk("0:", 0, left, buf);
      break;
    case 4:
    case 5:
      write_file(name_of(arg), 64u * arg * arg, false);
      break;
    case 6:
    case 7:
      write_file(name_of(arg), 100u * arg, true);
      break;
    case 8:
      (void)fat_make_dir(name_of(arg));
      break;
    case 9:
      (void)fat_rename(name_of(arg), name_of(arg / 3) + 3);
      break;
    case 10:
      (void)fat_remove(name_of(arg));
      break;
    case 11:
      check(arg % 2 != 0);
      break;
    case 12: {
      std::uint32_t free_clusters = 0;
      fat_volume* volume = nullptr;
      char cwd[300];
      (void)fat_change_dir(name_of(arg));
      (void)fat_get_cwd(cwd, sizeof cwd);
      (void)fat_get_free("0:", free_clusters, volume);
      (void)fat_change_dir("0:/");
      break;
    }
    case 13:
      create_similar(arg + 1);
      break;
    default:
      left.bytes = 512u * (arg + 1);
      read_file(name_of(arg), left, buf);
      break;
  }
}

void end_run(memory_disk* disk, std::size_t input_size) {
  fat_reset_engine();
  std::uint8_t* const bytes = disk_bytes();
  if (disk != nullptr) {
    for (const auto& [at, length] : disk->written()) std::memset(bytes + at, 0, length);
  }
  std::memset(bytes, 0, input_size);
  disk_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput || disk_bytes() == nullptr) return 0;
  std::memcpy(disk_bytes(), data, size);
  fat_reset_engine();
  disk_reset();
  auto driver = std::make_unique<memory_disk>(sector_size_of(data, size));
  memory_disk* const disk = driver.get();
  if (disk_attach(0, std::move(driver)) != 0) {
    end_run(nullptr, size);
    return 0;
  }
  auto volume = std::make_unique<fat_volume>();
  // Mounts without counting the free clusters: the operations that need the count or
  // allocate pay for that pass over the FAT, the others stay cheap.
  if (size < 2 || fat_register_volume(0, volume.get()) != fat_ok ||
      fat_change_dir("0:/") != fat_ok) {
    end_run(disk, size);
    return 0;
  }
  const volume_geometry& g = volume->geometry();
  disk->allow_writes(g.volume_start, g.volume_end);

  // The script: the last byte gives the number of operations (1 to 4), the bytes before it
  // the operations, last to first. Short scripts keep most inputs cheap; the fuzzer grows them.
  static std::vector<std::uint8_t> buf(8192);
  const std::size_t count = std::min<std::size_t>(1 + data[size - 1] % 4, size - 1);
  for (std::size_t i = 0; i < count; ++i) run_operation(data[size - 2 - i], buf);
  end_run(disk, size);
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The image session of a zq5 fat command, engine results in words, and volume paths.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

#include "fat_cli.h"
#include "output.h"
#include "securedisk/disk.h"
#include "securedisk/image_disk.h"

namespace zq5::cli::fat {

namespace {

// Ties a command to one FAT image: opening a session opens the host file, attaches it as disk 0,
// registers the volume and mounts it by opening its root. The engine and the disk table are shared
// state, reset on attach and again by the destructor, so two sessions must not be live at once. A
// command calls open first, works on engine paths such as 0:/a, and calls sync last. The other
// functions put engine results into words and build or look up those paths.
struct result_words {
  const char* name;
  const char* text;
};

// Indexed directly by the engine's result code, so the order must follow the codes; an entry put
// in the middle would shift the words of the codes after it.
constexpr result_words k_results[] = {
    {"FAT_OK", "success"},
    {"FAT_DISK_ERROR", "the image could not be read or written"},
    {"FAT_INTERNAL_ERROR", "the volume is damaged (zq5 fat check shows where)"},
    {"FAT_NOT_READY", "the image is not ready"},
    {"FAT_NO_FILE", "no such file or directory"},
    {"FAT_NO_PATH", "no such directory"},
    {"FAT_INVALID_NAME", "not a valid name in a FAT volume"},
    {"FAT_DENIED", "access denied"},
    {"FAT_EXISTS", "already exists"},
    {"FAT_INVALID_OBJECT", "invalid object"},
    {"FAT_WRITE_PROTECTED", "the image is write-protected"},
    {"FAT_INVALID_DRIVE", "invalid drive"},
    {"FAT_NOT_ENABLED", "no volume registered"},
    {"FAT_NO_FILESYSTEM", "not a FAT volume"},
    {"FAT_MKFS_ABORTED", "no FAT volume fits that size and cluster size"},
    {"FAT_TIMEOUT", "the volume is busy (its lock was not free in time)"},
    {"FAT_LOCKED", "in use by another open"},
    {"FAT_NOT_ENOUGH_CORE", "not enough memory"},
    {"FAT_TOO_MANY_OPEN_FILES", "too many open files"},
    {"FAT_INVALID_PARAMETER", "invalid parameter"},
};

}  // namespace

session::~session() {
  // A command that failed half-way still leaves true free values behind when it can.
  if (driver_ != nullptr) (void)sd::fat_settle(0);
  // Read after the settle, so that sectors it touches are counted, and before the resets below
  // detach the disk.
  if (driver_ != nullptr && context_.fat.io_stats) {
    const sd::io_counters c = volume_.counters();
    // Benchmarks parse this line from "io: " on.
    error(
        fmt::format("io: sectors read {}, sectors written {}, read requests {}, write requests {}",
                    c.sectors_read, c.sectors_written, c.read_requests, c.write_requests));
  }
  sd::fat_reset_engine();
  sd::disk_reset();
}

int session::open(bool read_only) {
  platform::image_file file;
  const std::string& image = context_.fat.image;
  if (!file.open(image, !read_only)) {
    return fail(context_.global, exit_io, status_io,
                fmt::format("{}: cannot open the image: {}", image, file.error()));
  }
  // Taken before the file is moved into the driver; the size is needed later to tell an image
  // shorter than one sector.
  image_bytes_ = file.size();
  if (const int rc = attach(std::move(file), image); rc != exit_ok) return rc;
  const unsigned r = mount();
  if (r == sd::fat_ok) return exit_ok;
  // An image shorter than one sector reads as a failing disk to the engine; to the user it is
  // no volume at all.
  if (r == sd::fat_no_filesystem ||
      (r == sd::fat_disk_error && image_bytes_ < context_.fat.sector_size)) {
    return fail(context_.global, exit_failed, result_name(sd::fat_no_filesystem),
                fmt::format("{}: not a FAT volume{}", image,
                            image_bytes_ < context_.fat.sector_size
                                ? fmt::format(" ({} bytes, less than one sector)", image_bytes_)
                                : std::string()));
  }
  return engine_error(context_, image, r);
}

int session::attach(platform::image_file file, const std::string& shown) {
  if (context_.fat.fixed_time) sd::fat_set_clock([] { return sd::fat_fixed_time; });
  sd::fat_reset_engine();
  sd::disk_reset();
  auto driver = std::make_unique<sd::image_disk_driver>(
      std::move(file), static_cast<std::uint16_t>(context_.fat.sector_size));
  // The engine asks for a sync at every file it closes; a command syncs once, at its end.
  driver->defer_syncs(true);
  // The disk table takes ownership when attaching, which empties the unique_ptr, so the raw
  // pointer is taken first. It reaches driver_ only once attaching has succeeded: the destructor
  // and sync read a non-null driver_ as an attached disk.
  sd::image_disk_driver* const bound = driver.get();
  if (sd::disk_attach(0, std::move(driver)) != 0) {
    return fail(context_.global, exit_io, status_io,
                fmt::format("{}: cannot use the image as a disk", shown));
  }
  driver_ = bound;
  const unsigned r = sd::fat_register_volume(0, &volume_);
  if (r != sd::fat_ok) return engine_error(context_, shown, r);
  return exit_ok;
}

unsigned session::mount() {
  // Opening the root mounts the volume, and costs no more than reading its boot sector.
  auto root = std::make_unique<sd::fat_dir>();
  return sd::fat_open_dir(*root, "0:/");
}

// Settles the engine first, then has the driver carry out the sync it deferred. With no_sync only
// the second step is skipped, so a failed settle is still reported. Without an attached driver
// there is nothing to do and it succeeds.
int session::sync() {
  if (driver_ == nullptr) return exit_ok;
  if (const unsigned r = sd::fat_settle(0); r != sd::fat_ok) {
    return engine_error(context_, context_.fat.image, r);
  }
  if (context_.fat.no_sync) return exit_ok;
  if (driver_->sync_written() != 0) {
    return fail(context_.global, exit_io, status_io,
                fmt::format("{}: the image could not be written to the disk", context_.fat.image));
  }
  return exit_ok;
}

// Codes from 20 on lie beyond the table and get a fixed fallback instead of a read past its end.
const char* result_name(unsigned r) {
  return r < std::size(k_results) ? k_results[r].name : "FAT_UNKNOWN";
}

const char* result_text(unsigned r) {
  return r < std::size(k_results) ? k_results[r].text : "unknown error";
}

int engine_error(const fat_context& c, const std::string& path, unsigned r,
                 const json_object& extra) {
  return fail(c.global, exit_failed, result_name(r), fmt::format("{}: {}", path, result_text(r)),
              extra);
}

bool is_volume_path(const std::string& p) {
  return p.rfind("::", 0) == 0;
}

bool volume_path(const fat_context& c, const std::string& arg, std::string& out) {
  const std::string rest = is_volume_path(arg) ? arg.substr(2) : arg;
  std::string cp;
  if (!utf8_to_cp437(rest, cp)) {
    fail(c.global, exit_usage, status_usage,
         fmt::format("{}: a character is outside code page 437, which FAT names use", arg));
    return false;
  }
  // Drive 0, rooted: a relative path is taken from the root.
  out = "0:";
  if (cp.empty() || (cp[0] != '/' && cp[0] != '\\')) out += '/';
  out += cp;
  return true;
}

// Separators at the end are ignored, so a/b/ gives b; a lone / gives an empty string.
std::string base_name(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const std::size_t at = s.find_last_of("/\\");
  return at == std::string::npos ? s : s.substr(at + 1);
}

bool volume_is_dir(const std::string& path) {
  auto d = std::make_unique<sd::fat_dir>();
  return sd::fat_open_dir(*d, path.c_str()) == sd::fat_ok;
}

namespace {

// The path without the separators at its end; the root keeps its own.
std::string trimmed(const std::string& path) {
  std::string out = path;
  while (out.size() > 3 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

}  // namespace

// 0:/a/b/ gives 0:/a. A last separator at index 2 is the root's own, so 0:/a gives 0:/, and the
// root is its own parent.
std::string parent_of(const std::string& path) {
  const std::string t = trimmed(path);
  const std::size_t slash = t.find_last_of("/\\");
  if (slash == std::string::npos || slash <= 2)
    return t.substr(0, std::min<std::size_t>(3, t.size()));
  return t.substr(0, slash);
}

// Finds an entry by reading its parent directory from the start and comparing both names of each
// entry. The root has no entry of its own and gives nothing. A parent that does not open and a
// failed read give nothing too, so callers cannot tell them from a missing name.
std::optional<sd::fat_file_info> find_entry(const std::string& path) {
  const std::string t = trimmed(path);
  const std::size_t slash = t.find_last_of("/\\");
  if (slash == std::string::npos || slash + 1 == t.size()) return std::nullopt;
  const std::string parent = parent_of(t);
  const std::string leaf = t.substr(slash + 1);
  auto d = std::make_unique<sd::fat_dir>();
  if (sd::fat_open_dir(*d, parent.c_str()) != sd::fat_ok) return std::nullopt;
  // FAT names match without regard to case; code page 437 letters beyond ASCII are rare
  // enough in names that ASCII folding is what the lookup needs here.
  const auto same = [](const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    // Both must end together, or a leaf such as read would match readme.
    return i == a.size() && b[i] == '\0';
  };
  for (;;) {
    sd::fat_file_info info;
    if (sd::fat_read_dir(*d, info) != sd::fat_ok || info.short_name[0] == 0) return std::nullopt;
    if (same(leaf, info.long_name) || same(leaf, info.short_name)) return info;
  }
}

}  // namespace zq5::cli::fat

// SPDX-License-Identifier: Apache-2.0
// The image session of a zq5 fat command, engine results as messages, and volume paths.
#include <fmt/core.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

#include "fat_cli.h"
#include "securedisk/disk.h"
#include "securedisk/image_disk.h"

namespace zq5::cli::fat {

session::~session() {
  if (driver_ != nullptr && options_.io_stats) {
    const sd::io_counters c = volume_.counters();
    (void)std::fprintf(stderr,
                       "zq5 fat: io: sectors read %llu, sectors written %llu, read requests "
                       "%llu, write requests %llu\n",
                       static_cast<unsigned long long>(c.sectors_read),
                       static_cast<unsigned long long>(c.sectors_written),
                       static_cast<unsigned long long>(c.read_requests),
                       static_cast<unsigned long long>(c.write_requests));
  }
  sd::fat_reset_engine();
  sd::disk_reset();
}

int session::open(bool read_only) {
  platform::image_file file;
  if (!file.open(options_.image, !read_only)) {
    fmt::print(stderr, "zq5 fat: cannot open image {}: {}\n", options_.image, file.error());
    return exit_io;
  }
  return attach(std::move(file), options_.image);
}

int session::attach(platform::image_file file, const std::string& shown) {
  if (options_.fixed_time) sd::fat_set_clock([] { return sd::fat_fixed_time; });
  sd::fat_reset_engine();
  sd::disk_reset();
  auto driver = std::make_unique<sd::image_disk_driver>(
      std::move(file), static_cast<std::uint16_t>(options_.sector_size));
  // The engine asks for a sync at every file it closes; a command syncs once, at its end.
  driver->defer_syncs(true);
  sd::image_disk_driver* const bound = driver.get();
  if (sd::disk_attach(0, std::move(driver)) != 0) {
    fmt::print(stderr, "zq5 fat: cannot use image {} as a disk\n", shown);
    return exit_io;
  }
  driver_ = bound;
  const unsigned r = sd::fat_register_volume(0, &volume_);
  if (r != sd::fat_ok) return engine_error(shown, r);
  return exit_ok;
}

int session::sync() {
  if (driver_ == nullptr || options_.no_sync) return exit_ok;
  if (driver_->sync_written() != 0) {
    fmt::print(stderr, "zq5 fat: {}: the image could not be written to the disk\n", options_.image);
    return exit_io;
  }
  return exit_ok;
}

const char* result_text(unsigned r) {
  static const char* const texts[] = {"success",
                                      "disk error",
                                      "internal error (damaged volume)",
                                      "drive not ready",
                                      "file not found",
                                      "path not found",
                                      "invalid name",
                                      "access denied",
                                      "already exists",
                                      "invalid object",
                                      "write-protected",
                                      "invalid drive",
                                      "no volume registered",
                                      "no FAT volume found",
                                      "format aborted (size or cluster count unsuitable)",
                                      "volume lock not taken (timed out)",
                                      "in use by another open",
                                      "not enough memory",
                                      "too many open objects",
                                      "invalid parameter"};
  return r < std::size(texts) ? texts[r] : "unknown error";
}

int engine_error(const std::string& what, unsigned r) {
  fmt::print(stderr, "zq5 fat: {}: {}\n", what, result_text(r));
  return exit_failed;
}

bool is_volume_path(const std::string& p) {
  return p.rfind("::", 0) == 0;
}

bool volume_path(const std::string& arg, std::string& out) {
  const std::string rest = is_volume_path(arg) ? arg.substr(2) : arg;
  std::string cp;
  if (!utf8_to_cp437(rest, cp)) {
    fmt::print(stderr, "zq5 fat: {}: a character is outside code page 437\n", arg);
    return false;
  }
  if (cp.empty() || (cp[0] != '/' && cp[0] != '\\')) cp.insert(0, "/");
  out = "0:" + cp;
  return true;
}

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

}  // namespace zq5::cli::fat

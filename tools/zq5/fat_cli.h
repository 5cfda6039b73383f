// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the zq5 fat commands: the image session, volume paths, texts and the
// registration of each command family.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli.h"
#include "platform/image_file.h"
#include "securedisk/fat_engine.h"
#include "securedisk/image_disk.h"

namespace zq5::cli::fat {

namespace sd = zq5::securedisk;

struct fat_options {
  std::string image;
  unsigned sector_size = 512;
  bool fixed_time = false;
  bool io_stats = false;  // the volume's device traffic to stderr at the end (for benchmarks)
  bool no_sync = false;   // leave the written image to the host's write-back, as mtools does
};

// An image bound to drive 0 and its volume registered, for the life of one command.
class session {
 public:
  explicit session(const fat_options& o) : options_(o) {}
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Opens the image named by the options; an exit code.
  int open(bool read_only);
  // Binds an image the caller opened; `shown` names it in messages.
  int attach(platform::image_file file, const std::string& shown);
  // Makes what the command wrote durable (one fsync); an exit code.
  int sync();
  sd::fat_volume& volume() { return volume_; }

 private:
  const fat_options& options_;
  sd::fat_volume volume_;
  sd::image_disk_driver* driver_ = nullptr;  // owned by the disk layer while attached
};

const char* result_text(unsigned r);
// Prints "zq5 fat: what: text" and gives exit_failed.
int engine_error(const std::string& what, unsigned r);

bool is_volume_path(const std::string& p);
// Turns "::/a/b" (UTF-8) into the engine's "0:/a/b" (code page 437); prints why not.
bool volume_path(const std::string& arg, std::string& out);
std::string base_name(const std::string& p);
bool volume_is_dir(const std::string& path);

// Command-line text is UTF-8; the engine speaks code page 437.
bool utf8_to_cp437(const std::string& in, std::string& out);
std::string cp437_to_utf8(const char* in);
std::string json_string(const std::string& s);
// Appends v in decimal, padded on the left with pad to at least width characters.
void append_number(std::string& out, std::uint64_t v, std::size_t width, char pad);
// "YYYY-MM-DD HH:MM" from a FAT date and time.
void append_when(std::string& out, std::uint16_t date, std::uint16_t time);

// Bytes from text with an optional K, M, G or T; false when malformed or too large.
bool parse_size(const std::string& text, std::uint64_t& bytes);

void add_copy_commands(CLI::App& fat, const std::shared_ptr<fat_options>& opts, int& result);
void add_format_command(CLI::App& fat, const std::shared_ptr<fat_options>& opts, int& result);
void add_check_command(CLI::App& fat, const std::shared_ptr<fat_options>& opts,
                       const global_options& options, int& result);

}  // namespace zq5::cli::fat

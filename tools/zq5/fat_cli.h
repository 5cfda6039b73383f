// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the zq5 fat commands: the image session, engine results in words, volume
// paths and texts, and the registration of each command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli_fwd.h"
#include "json.h"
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

// Everything a fat command needs: its options and the global ones.
struct fat_context {
  const fat_options& fat;
  const global_options& global;
};

// An image bound to drive 0 and its volume registered, for the life of one command.
class session {
 public:
  explicit session(const fat_context& c) : context_(c) {}
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Opens the image named by the options and mounts its volume; an exit code, the failure
  // reported ("not a FAT volume", the host's reason).
  int open(bool read_only);
  // Binds an image the caller opened, without mounting; `shown` names it in messages.
  int attach(platform::image_file file, const std::string& shown);
  // Mounts the volume of an attached image: the engine's result.
  unsigned mount();
  // Makes what the command wrote durable (one fsync); an exit code.
  int sync();
  sd::fat_volume& volume() { return volume_; }

 private:
  const fat_context& context_;
  sd::fat_volume volume_;
  sd::image_disk_driver* driver_ = nullptr;  // owned by the disk layer while attached
  std::uint64_t image_bytes_ = 0;
};

// The engine's results: a stable name for JSON ("FAT_NO_FILE") and words for people.
const char* result_name(unsigned r);
const char* result_text(unsigned r);
// Reports "zq5: PATH: text" (and the JSON result); exit_failed.
int engine_error(const fat_context& c, const std::string& path, unsigned r,
                 const json_object& extra = {});
// Status names of outcomes the engine reports less precisely than the tool can.
inline constexpr const char* status_not_empty = "FAT_NOT_EMPTY";
inline constexpr const char* status_no_space = "FAT_NO_SPACE";
inline constexpr const char* status_read_only = "FAT_READ_ONLY";
inline constexpr const char* status_ok = "FAT_OK";

bool is_volume_path(const std::string& p);
// Turns "::/a/b" (UTF-8) into the engine's "0:/a/b" (code page 437); reports why not.
bool volume_path(const fat_context& c, const std::string& arg, std::string& out);
std::string base_name(const std::string& p);
// The directory that holds an engine path ("0:/a/b" -> "0:/a", "0:/a" -> "0:/").
std::string parent_of(const std::string& path);
bool volume_is_dir(const std::string& path);
// The entry at an engine path, found in its directory's listing; nullopt when there is none.
std::optional<sd::fat_file_info> find_entry(const std::string& path);

// Command-line text is UTF-8; the engine speaks code page 437.
bool utf8_to_cp437(const std::string& in, std::string& out);
std::string cp437_to_utf8(const char* in);
// Appends v in decimal, padded on the left with pad to at least width characters.
void append_number(std::string& out, std::uint64_t v, std::size_t width, char pad);
// "YYYY-MM-DD HH:MM:SS" from a FAT date and time, local time as FAT keeps it.
void append_when(std::string& out, std::uint16_t date, std::uint16_t time);
// ISO 8601 without an offset ("2026-12-15T11:38:04"): FAT times are local and carry none.
// nullopt for a date that names no day (month or day 0).
std::optional<std::string> iso_time(std::uint16_t date, std::uint16_t time);

// Bytes from text with an optional K, M, G or T; false when malformed or too large.
bool parse_size(const std::string& text, std::uint64_t& bytes);

using context_ptr = std::shared_ptr<const fat_context>;
void add_format_command(CLI::App& fat, command_table& table, const context_ptr& c);
void add_check_command(CLI::App& fat, command_table& table, const context_ptr& c);
void add_ls_command(CLI::App& fat, command_table& table, const context_ptr& c);
void add_cp_command(CLI::App& fat, command_table& table, const context_ptr& c);
void add_cat_command(CLI::App& fat, command_table& table, const context_ptr& c);
void add_mkdir_command(CLI::App& fat, command_table& table, const context_ptr& c);
void add_rm_command(CLI::App& fat, command_table& table, const context_ptr& c);
void add_mv_command(CLI::App& fat, command_table& table, const context_ptr& c);
void add_df_command(CLI::App& fat, command_table& table, const context_ptr& c);

}  // namespace zq5::cli::fat

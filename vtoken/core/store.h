// SPDX-License-Identifier: Apache-2.0
// What a virtual token keeps across power cycles, in memory or in a state directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq5::vtoken {

inline constexpr std::size_t k_oem_area_size = 4096;
inline constexpr std::size_t k_oem_label_offset = 128;
inline constexpr std::size_t k_oem_label_size = 128;
inline constexpr std::size_t k_text_field_size = 32;  // label and serial number
inline constexpr std::size_t k_name_field_size = 64;  // manufacturer and issuer

// The token's persistent content. Hardware properties (versions, buffer sizes) are not
// part of it: they come from the token's configuration at every start.
struct token_content {
  std::string manufacturer = "Zelvar";
  std::string issuer = "Zelvar";
  std::string label = "Q5 Token";
  std::string serial = "Q5V00000001";
  std::array<std::uint8_t, 16> devauth_key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                              '1', '2', '3', '4', '5', '6', '7', '8'};
  std::uint8_t devauth_max_tries = 10;
  std::uint8_t devauth_tries_left = 10;
  std::vector<std::uint8_t> oem_area = std::vector<std::uint8_t>(k_oem_area_size, 0xFF);
  std::uint32_t fs_capacity = 0x00040000;  // file-system capacity, the unit of total space
};

// Writes an OEM label (at most 128 bytes) into the label slot of the OEM area, zero-filled.
void put_oem_label(token_content& content, std::string_view label);

// Serialised form of the content: magic, version, tagged fields, SHA-256 of everything before
// it. Unknown tags are skipped so that older tokens load newer state. decode_content reports
// why a blob is refused.
std::vector<std::uint8_t> encode_content(const token_content& content);
bool decode_content(std::span<const std::uint8_t> bytes, token_content& out, std::string* error);

class token_store {
 public:
  // A token that forgets everything when the process ends.
  static std::unique_ptr<token_store> in_memory(token_content initial);
  // Loads the token kept in dir (created 0700 when missing), or installs `initial` there when
  // the directory holds none yet. nullptr with *error set when the state is unreadable or
  // corrupt, the directory is in use by another token process, or it is not private: not owned
  // by this user, writable by others or a symbolic link. Its files are never reached through a
  // symbolic link, and anything but a regular file in their place is refused.
  static std::unique_ptr<token_store> open_directory(const std::filesystem::path& dir,
                                                     const token_content& initial,
                                                     std::string* error, bool* created = nullptr);
  ~token_store();
  token_store(const token_store&) = delete;
  token_store& operator=(const token_store&) = delete;

  const token_content& content() const { return content_; }
  bool persistent() const { return !dir_.empty(); }
  const std::filesystem::path& directory() const { return dir_; }

  // Applies the change to a copy, writes the copy through (new temp file, fsync, rename, fsync
  // of the directory) and only then makes it current: a failed write leaves the old content.
  bool update(const std::function<void(token_content&)>& change);

  static constexpr const char* k_state_file = "token.state";
  // Temp files are this prefix plus a random suffix; any left by a crash are removed at open.
  static constexpr const char* k_temp_prefix = "token.state.tmp";
  static constexpr const char* k_lock_file = "token.lock";

 private:
  token_store() = default;
  bool write_through(const token_content& content);

  token_content content_;
  std::filesystem::path dir_;
  int dir_fd_ = -1;  // every file is reached from here, never through the path again
  int lock_fd_ = -1;
};

}  // namespace zq5::vtoken

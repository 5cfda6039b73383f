// SPDX-License-Identifier: Apache-2.0
// What a virtual token keeps across power cycles: the device record, its applications with their
// PINs, and their files, in an SQLite database (memory-only for in-process tests). Every change
// is one transaction, so a token stopped at any moment keeps either the old or the new state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_db.h"

namespace zq5::vtoken {

inline constexpr std::size_t k_oem_area_size = 4096;
inline constexpr std::size_t k_oem_label_offset = 128;
inline constexpr std::size_t k_oem_label_size = 128;
inline constexpr std::size_t k_text_field_size = 32;  // label and serial number
inline constexpr std::size_t k_name_field_size = 64;  // manufacturer and issuer

// The token's device-level content. Hardware properties (versions, buffer sizes) are not part
// of it: they come from the token's configuration at every start.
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

enum class pin_type : std::uint8_t { admin = 0, user = 1 };

// A PIN as the token keeps it: never its text, only the key derived from it, which is all that
// checking a PIN block or MAC needs.
struct pin_record {
  std::array<std::uint8_t, 16> key{};
  std::uint8_t max_tries = 0;
  std::uint8_t tries_left = 0;
  bool is_default = true;  // still the PIN given when the application was created
};

struct application_record {
  std::uint16_t id = 0;  // assigned by the store, 1 to 65535
  std::string name;
  std::uint32_t create_file_rights = 0;
  std::vector<std::uint8_t> extension;  // the four bytes of an extended record, or empty
  pin_record admin;
  pin_record user;
};

struct file_record {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t read_rights = 0;
  std::uint32_t write_rights = 0;
};

// A container and the key pairs it holds: algorithm 0 none, 1 RSA, 2 SM2, with the key length.
struct container_record {
  std::uint16_t id = 0;  // assigned by the store, 1 to 65535, unique across applications
  std::uint16_t app = 0;
  std::string name;
  std::uint8_t sign_alg = 0;
  std::uint32_t sign_bits = 0;
  std::uint8_t exchange_alg = 0;
  std::uint32_t exchange_bits = 0;
};

enum class store_status { ok, exists, not_found, full, failed };

class token_store {
 public:
  // A token that forgets everything when the process ends.
  static std::unique_ptr<token_store> in_memory(token_content initial);
  // The whole state of a memory store, to be put back with rewind(): a fuzzer prepares one token
  // and starts every input from it instead of building a store each time.
  struct memory_image {
    std::vector<std::uint8_t> database;
    token_content content;
  };
  // Empty for a store on disk, which keeps its state in its own files.
  std::optional<memory_image> save_image() const;
  // False, and the store as it was, for a store on disk or an image SQLite does not take.
  bool rewind(const memory_image& image);
  // Loads the token kept in dir (created 0700 when missing), or installs `initial` there when
  // the directory holds none yet. A directory of the earlier single-file format is migrated.
  // nullptr with *error set when the state is unreadable or corrupt, the directory is in use by
  // another token process, or it is not private: not owned by this user, writable by others or
  // a symbolic link. Its files are never reached through a symbolic link, and anything but a
  // regular file in their place is refused.
  static std::unique_ptr<token_store> open_directory(const std::filesystem::path& dir,
                                                     const token_content& initial,
                                                     std::string* error, bool* created = nullptr);
  ~token_store();
  token_store(const token_store&) = delete;
  token_store& operator=(const token_store&) = delete;

  const token_content& content() const { return content_; }
  bool persistent() const { return !dir_.empty(); }
  const std::filesystem::path& directory() const { return dir_; }

  // Applies the change to a copy, writes the copy in one transaction and only then makes it
  // current: a failed write leaves the old content.
  bool update(const std::function<void(token_content&)>& change);

  // A medium that stops taking writes, for tests of what the token does then: the next
  // `commits` writes succeed and every later one fails, as on a full disk, keeping the old
  // state. A negative count lifts the fault.
  void fail_writes_after(int commits);

  // Applications. Lookups give nothing for a missing one and on a database failure alike.
  std::optional<application_record> application(std::uint16_t id);
  std::optional<application_record> application_named(std::string_view name);
  // Names in creation order, of applications with an id above `after`, at most `limit`; the
  // ids go to *ids. nullopt on a database failure.
  std::optional<std::vector<std::string>> application_names(std::uint16_t after, std::size_t limit,
                                                            std::vector<std::uint16_t>* ids);
  // Creates it with a fresh id (written back into the record): exists, full (no id or the
  // count limit reached) or failed otherwise.
  store_status create_application(application_record& record, std::size_t max_count);
  // Removes the application with its PINs and files.
  store_status delete_application(std::uint16_t id);
  // Replaces the PIN records given (one transaction for both).
  bool set_pins(std::uint16_t app, const pin_record* admin, const pin_record* user);

  // Files of an application.
  std::optional<file_record> file(std::uint16_t app, std::string_view name);
  std::optional<std::vector<std::string>> file_names(std::uint16_t app, std::string_view after,
                                                     std::size_t limit);
  std::size_t file_count(std::uint16_t app);
  // Sum of the sizes of every file on the token; nullopt on a database failure.
  std::optional<std::uint64_t> used_space();
  // A new file of record.size zero bytes.
  store_status create_file(std::uint16_t app, const file_record& record);
  store_status delete_file(std::uint16_t app, std::string_view name);
  // The caller has checked that the range lies inside the file.
  bool read_file(std::uint16_t app, std::string_view name, std::uint32_t offset,
                 std::span<std::uint8_t> out);
  // Rewrites only the database pages under the range.
  bool write_file(std::uint16_t app, std::string_view name, std::uint32_t offset,
                  std::span<const std::uint8_t> data);

  // Containers of an application (store_containers.cpp). Lookups give nothing for a missing one
  // and on a database failure alike.
  std::optional<container_record> container(std::uint16_t app, std::uint16_t id);
  std::optional<container_record> container_named(std::uint16_t app, std::string_view name);
  // Names in creation order of the application's containers with an id above `after`, at most
  // `limit`; the ids go to *ids. nullopt on a database failure.
  std::optional<std::vector<std::string>> container_names(std::uint16_t app, std::uint16_t after,
                                                          std::size_t limit,
                                                          std::vector<std::uint16_t>* ids);
  // A new container without key pairs (its fresh id written back): exists, full or failed.
  store_status create_container(container_record& record, std::size_t max_per_application);
  // Removes it with its certificates.
  store_status delete_container(std::uint16_t app, std::string_view name);
  // Records the key pair of a slot (the key services' part).
  bool set_container_key(std::uint16_t id, bool sign, std::uint8_t alg, std::uint32_t bits);
  // The private key of a slot in the token's own form (PKCS#8 DER): not_found when the slot
  // holds none. The caller wipes `out` when done.
  store_status key_pair(std::uint16_t container, bool sign, std::vector<std::uint8_t>& out);
  // Replaces the slot's key pair and records its algorithm and length in the container row, in
  // one transaction: the old pair stays if it fails.
  store_status put_key_pair(std::uint16_t container, bool sign, std::uint8_t alg,
                            std::uint32_t bits, std::span<const std::uint8_t> private_der);
  // A certificate slot's bytes: not_found when empty.
  store_status certificate(std::uint16_t container, bool sign, std::vector<std::uint8_t>& out);
  // Replaces the slot's certificate in one transaction: the old one stays if it fails.
  store_status put_certificate(std::uint16_t container, bool sign,
                               std::span<const std::uint8_t> data);
  store_status delete_certificate(std::uint16_t container, bool sign);

  static constexpr const char* k_database_file = "token.db";
  // The state file of earlier versions, migrated into the database and then removed.
  static constexpr const char* k_state_file = "token.state";
  // Temp files are one of these prefixes plus a random suffix; any left by a crash are removed
  // at open (the first is the earlier version's).
  static constexpr const char* k_temp_prefix = "token.state.tmp";
  static constexpr const char* k_database_temp_prefix = "token.db.tmp";
  static constexpr const char* k_lock_file = "token.lock";

 private:
  token_store() = default;
  bool write_content(const token_content& content);
  bool load_content(std::string* error);
  std::optional<application_record> load_application(sqlite_statement& query);
  static std::optional<container_record> load_container(sqlite_statement& query);
  std::int64_t file_rowid(std::uint16_t app, std::string_view name);
  static int commit_gate(void* self);

  token_content content_;
  sqlite_db db_;
  std::filesystem::path dir_;
  int dir_fd_ = -1;  // every file is reached from here, never through the path again
  int lock_fd_ = -1;
  int writes_allowed_ = -1;  // fail_writes_after: commits still allowed, -1 without a fault
};

}  // namespace zq5::vtoken

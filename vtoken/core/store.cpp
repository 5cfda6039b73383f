// SPDX-License-Identifier: Apache-2.0
#include "core/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "core/legacy_state.h"
#include "core/private_files.h"

namespace zq5::vtoken {
namespace {

// Keeps the token's state in one SQLite database: the device record, the applications with their
// two PINs, and files whose bytes are read and written in place. Opening a directory locks it,
// builds or migrates the database and loads the device record into content_. Applications, PINs
// and files are then queried on each call, while a device change is made on a copy that replaces
// content_ once committed. These later writes run inside a sqlite_transaction, so an early return
// rolls them back.
constexpr int k_schema_version = 3;

// Exclusive locking before WAL: the write-ahead log needs no shared-memory file then, and the
// token's lock file already keeps every other process out. FULL makes each commit durable
// before its answer leaves, so that not even a power cut hands a PIN try back.
constexpr const char* k_pragmas =
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA foreign_keys=ON;";

// Rows are inserted without column names, so the INSERT statements below depend on the column
// order here. AUTOINCREMENT makes SQLite keep the highest application id ever given in
// sqlite_sequence, which create_application reads. Deleting an application removes its pins and
// files through ON DELETE CASCADE, which works only on a connection with foreign_keys switched on.
constexpr const char* k_schema =
    "CREATE TABLE device ("
    "  id INTEGER PRIMARY KEY CHECK (id = 1),"
    "  manufacturer BLOB NOT NULL, issuer BLOB NOT NULL, label BLOB NOT NULL,"
    "  serial BLOB NOT NULL, devauth_key BLOB NOT NULL, devauth_max_tries INTEGER NOT NULL,"
    "  devauth_tries_left INTEGER NOT NULL, oem_area BLOB NOT NULL, fs_capacity INTEGER NOT NULL);"
    "CREATE TABLE applications ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT CHECK (id BETWEEN 1 AND 65535),"
    "  name BLOB NOT NULL UNIQUE, create_file_rights INTEGER NOT NULL, extension BLOB NOT NULL);"
    "CREATE TABLE pins ("
    "  app INTEGER NOT NULL REFERENCES applications(id) ON DELETE CASCADE,"
    "  type INTEGER NOT NULL CHECK (type IN (0, 1)), key BLOB NOT NULL,"
    "  max_tries INTEGER NOT NULL, tries_left INTEGER NOT NULL, is_default INTEGER NOT NULL,"
    "  PRIMARY KEY (app, type));"
    // One row per file, its bytes in one blob that writes reach in place (incremental blob
    // I/O), so a write changes only the pages under it.
    "CREATE TABLE files ("
    "  app INTEGER NOT NULL REFERENCES applications(id) ON DELETE CASCADE,"
    "  name BLOB NOT NULL, size INTEGER NOT NULL CHECK (size BETWEEN 0 AND 65535),"
    "  read_rights INTEGER NOT NULL, write_rights INTEGER NOT NULL, data BLOB NOT NULL,"
    "  UNIQUE (app, name));";

// Version 2 adds the containers and their certificates; a version 1 database gains them in one
// transaction when it is opened.
constexpr const char* k_container_schema =
    "CREATE TABLE containers ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT CHECK (id BETWEEN 1 AND 65535),"
    "  app INTEGER NOT NULL REFERENCES applications(id) ON DELETE CASCADE,"
    "  name BLOB NOT NULL, sign_alg INTEGER NOT NULL, sign_bits INTEGER NOT NULL,"
    "  exchange_alg INTEGER NOT NULL, exchange_bits INTEGER NOT NULL, UNIQUE (app, name));"
    "CREATE TABLE certificates ("
    "  container INTEGER NOT NULL REFERENCES containers(id) ON DELETE CASCADE,"
    "  sign INTEGER NOT NULL CHECK (sign IN (0, 1)), data BLOB NOT NULL,"
    "  PRIMARY KEY (container, sign));"
    "PRAGMA user_version=2;";

// Version 3 adds the key pairs of the container slots: the private key in the token's own form
// (PKCS#8 DER), the public half derived from it. Algorithm and length stay in the container row.
constexpr const char* k_key_pair_schema =
    "CREATE TABLE key_pairs ("
    "  container INTEGER NOT NULL REFERENCES containers(id) ON DELETE CASCADE,"
    "  sign INTEGER NOT NULL CHECK (sign IN (0, 1)), private_key BLOB NOT NULL,"
    "  PRIMARY KEY (container, sign));"
    "PRAGMA user_version=3;";

bool create_schema(sqlite_db& db, std::string* why = nullptr) {
  return db.exec(k_schema, why) && db.exec(k_container_schema, why) &&
         db.exec(k_key_pair_schema, why);
}

// Brings an older database up to the current schema in one transaction.
bool migrate_schema(sqlite_db& db, std::int64_t found, std::string* why) {
  // A version 1 database runs both scripts, a version 2 database only the second. The new
  // user_version is part of the transaction. If a step fails, the caller gives up the store, and
  // closing its connection rolls everything back, so the file keeps its old version.
  return db.exec("BEGIN", why) && (found >= 2 || db.exec(k_container_schema, why)) &&
         db.exec(k_key_pair_schema, why) && db.exec("COMMIT", why);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string errno_text(int e) {
  return std::generic_category().message(e);
}

// Removes the temp files of writes that never reached their rename: they hold nothing committed.
void remove_leftover_temps(int dir_fd) {
  // The listing gets a descriptor of its own, because closedir closes the one given to fdopendir
  // and dir_fd must stay open for the store.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  // Names are collected first and unlinked after the listing is closed, since removing entries
  // during the walk leaves it open which ones readdir still returns.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(token_store::k_temp_prefix) ||
        name.starts_with(token_store::k_database_temp_prefix))
      names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) ::unlinkat(dir_fd, name.c_str(), 0);
}

// Reads at most limit bytes; false when the file cannot be read or is larger.
bool read_all(int fd, std::size_t limit, std::vector<std::uint8_t>& out, int* os_error) {
  out.clear();
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *os_error = errno;
      return false;
    }
    if (n == 0) return true;
    // Checked before appending, so out never grows past limit. With a limit of 10000 and a file of
    // 12000 bytes, a first read of 8192 is kept and the next 3808 end in EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      *os_error = EFBIG;
      return false;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
}

constexpr std::size_t k_state_limit = std::size_t{64} * 1024 * 1024;

// The path under which SQLite reaches the directory already opened: its own name, resolved,
// and checked to still be that directory.
bool database_path(int dir_fd, const char* name, std::string* path, std::string* error) {
  char link[64];
  static_cast<void>(std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd));
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link, target.data(), target.size() - 1);
  if (n <= 0) {
    *error = std::string("cannot resolve the state directory: ") + errno_text(errno);
    return false;
  }
  target.resize(static_cast<std::size_t>(n));
  struct stat by_path {};
  struct stat by_fd {};
  // Device and inode together identify a directory, so a path that leads elsewhere after a rename
  // or replacement is refused. For a directory deleted meanwhile, the link's target no longer
  // resolves to it and the check fails as well.
  if (target.front() != '/' || ::stat(target.c_str(), &by_path) != 0 ||
      ::fstat(dir_fd, &by_fd) != 0 || by_path.st_dev != by_fd.st_dev ||
      by_path.st_ino != by_fd.st_ino) {
    *error = "the state directory moved while it was being opened";
    return false;
  }
  *path = target + "/" + name;
  return true;
}

// The database and its log are opened by SQLite by name: each must be a regular file (or
// missing, for the log) and never a link to somewhere else.
bool database_files_are_plain(int dir_fd, const std::string& name, std::string* error) {
  // SQLite creates the three side files only as needed, so ENOENT is accepted for them but not for
  // the database itself. AT_SYMLINK_NOFOLLOW makes fstatat describe a link instead of its target;
  // without it the S_ISLNK test could not match.
  for (const std::string& file : {name, name + "-wal", name + "-journal", name + "-shm"}) {
    struct stat st {};
    if (::fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && file != name) continue;
      *error = file + ": " + errno_text(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      *error = file + ": is a symbolic link; refused";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = file + ": is not a regular file; refused";
      return false;
    }
  }
  return true;
}

bool valid_content(const token_content& c, std::string* why) {
  if (c.manufacturer.size() > k_name_field_size || c.issuer.size() > k_name_field_size)
    return *why = "name field too long", false;
  if (c.label.size() > k_text_field_size || c.serial.size() > k_text_field_size)
    return *why = "label or serial too long", false;
  if (c.oem_area.size() != k_oem_area_size) return *why = "bad OEM area size", false;
  // The limit of 15 is also the largest count that the low nibble of the 0x63C0 status word can
  // carry. Zero tries left is a legal state to store; zero maximum tries is not.
  if (c.devauth_max_tries == 0 || c.devauth_max_tries > 15 ||
      c.devauth_tries_left > c.devauth_max_tries)
    return *why = "retry counter out of range", false;
  return true;
}

bool valid_pin(const pin_record& p) {
  return p.max_tries >= 1 && p.max_tries <= 15 && p.tries_left <= p.max_tries;
}

// The fixed id 1 makes each save replace the same row, so the table holds at most one device
// record. Parameters 1 to 9 follow the schema's column order after id.
bool insert_content(sqlite_db& db, const token_content& c) {
  sqlite_statement put(db,
                       "INSERT OR REPLACE INTO device VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                       "?9)");
  return put.bind(1, bytes_of(c.manufacturer))
      .bind(2, bytes_of(c.issuer))
      .bind(3, bytes_of(c.label))
      .bind(4, bytes_of(c.serial))
      .bind(5, c.devauth_key)
      .bind(6, c.devauth_max_tries)
      .bind(7, c.devauth_tries_left)
      .bind(8, c.oem_area)
      .bind(9, c.fs_capacity)
      .run();
}

// Replaces the row with the same (app, type) key, so a first insert and a later change take the
// same path. It opens no transaction; create_application and set_pins call it inside theirs.
bool put_pin(sqlite_db& db, std::uint16_t app, pin_type type, const pin_record& p) {
  sqlite_statement put(db, "INSERT OR REPLACE INTO pins VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  return put.bind(1, app)
      .bind(2, static_cast<std::int64_t>(type))
      .bind(3, p.key)
      .bind(4, p.max_tries)
      .bind(5, p.tries_left)
      .bind(6, p.is_default ? 1 : 0)
      .run();
}

// Builds a database holding `content` under a temp name and renames it into place, so that a
// crash leaves either no database or a complete one.
bool install_database(int dir_fd, const std::string& dir_path, const token_content& content,
                      std::string* error) {
  std::string temp;
  unique_fd fd = create_temp_file(dir_fd, std::string(token_store::k_database_temp_prefix) + ".",
                                  &temp, error);
  if (!fd) return false;
  // The file already exists at this point and is closed so that SQLite can open it by name; the
  // open below passes create as false and so cannot make a new one.
  fd.reset();
  auto discard = [&](const std::string& why) {
    *error = why;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return false;
  };
  {
    // The inner block closes this connection before the file is synced and renamed, so SQLite
    // holds nothing open under a name that is about to change.
    sqlite_db db;
    std::string why;
    if (!db.open(dir_path + "/" + temp, false, &why))
      return discard("cannot create database: " + why);
    // The temp file is thrown away on any failure, so it needs no journal of its own.
    if (!db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=FULL;", &why) ||
        !db.exec("BEGIN", &why) || !create_schema(db, &why))
      return discard("cannot create database: " + why);
    if (!insert_content(db, content) || !db.exec("COMMIT", &why))
      return discard("cannot write initial state: " + db.last_error());
  }
  // The contents are synced before the rename and the directory after it. If the rename came
  // first, a power cut could leave the final name on a file whose data never reached the disk.
  unique_fd written(::openat(dir_fd, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!written || ::fsync(written.get()) != 0)
    return discard("cannot sync database: " + errno_text(errno));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, token_store::k_database_file) != 0)
    return discard("cannot install database: " + errno_text(errno));
  ::fsync(dir_fd);
  return true;
}

}  // namespace

// Writes the label into its fixed field of the OEM area and leaves the bytes around it alone. The
// field is zeroed first, so a shorter label leaves no rest of the old one. A longer label is cut
// to k_oem_label_size, and one that fills the field has no zero after it.
void put_oem_label(token_content& content, std::string_view label) {
  content.oem_area.resize(k_oem_area_size, 0xFF);
  const std::size_t n = std::min(label.size(), k_oem_label_size);
  std::fill_n(content.oem_area.begin() + k_oem_label_offset, k_oem_label_size, 0);
  std::copy_n(label.begin(), n, content.oem_area.begin() + k_oem_label_offset);
}

std::unique_ptr<token_store> token_store::in_memory(token_content initial) {
  std::unique_ptr<token_store> store(new token_store());
  initial.oem_area.resize(k_oem_area_size, 0xFF);
  std::string why;
  // The same schema as on disk; a failure here is a broken SQLite, not bad input.
  if (!store->db_.open(":memory:", true, &why) || !store->db_.exec("PRAGMA foreign_keys=ON;") ||
      !create_schema(store->db_) || !insert_content(store->db_, initial))
    return nullptr;
  store->content_ = std::move(initial);
  return store;
}

// The lock is taken before temp files are removed or a database is built, because another token
// process might own those temp files. Each refusal after the store exists destroys it, which
// closes the database and both descriptors and so releases the lock. *created is written only on
// success, and is true for a new token but not for one migrated from a state file.
std::unique_ptr<token_store> token_store::open_directory(const std::filesystem::path& dir,
                                                         const token_content& initial,
                                                         std::string* error, bool* created) {
  auto refuse = [&](const std::string& text) -> std::unique_ptr<token_store> {
    if (error != nullptr) *error = dir.string() + ": " + text;
    return nullptr;
  };
  std::string why;
  unique_fd dir_fd = open_private_directory(dir.string(), true, &why);
  if (!dir_fd) {
    if (error != nullptr) *error = "state directory " + why;
    return nullptr;
  }

  std::unique_ptr<token_store> store(new token_store());
  store->dir_ = dir;
  store->dir_fd_ = dir_fd.release();
  // One token process per state directory: a second writer would lose the first's updates.
  unique_fd lock = open_regular_file(store->dir_fd_, k_lock_file, O_RDWR, true, &why);
  if (!lock) return refuse("cannot open lock file " + why);
  store->lock_fd_ = lock.release();
  // LOCK_NB turns a held lock into an error instead of a wait. The lock lasts as long as the open
  // descriptor, so a lock file left behind by an ended process does not block the next start.
  if (::flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0)
    return refuse(errno == EWOULDBLOCK ? "state directory is in use by another token"
                                       : "cannot lock state directory: " + errno_text(errno));

  remove_leftover_temps(store->dir_fd_);
  std::string path;
  if (!database_path(store->dir_fd_, k_database_file, &path, &why)) return refuse(why);
  const std::string dir_path = path.substr(0, path.rfind('/'));

  bool fresh = false;
  struct stat st {};
  // A symbolic link counts as present even when its target is missing, so it is not taken for a
  // missing database and replaced; database_files_are_plain refuses it later.
  const bool have_database =
      ::fstatat(store->dir_fd_, k_database_file, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!have_database && errno != ENOENT)
    return refuse(std::string(k_database_file) + ": " + errno_text(errno));
  if (!have_database) {
    // No database yet: the state file of an earlier version, or a new token.
    int os_error = 0;
    unique_fd state =
        open_regular_file(store->dir_fd_, k_state_file, O_RDONLY, false, &why, &os_error);
    token_content start = initial;
    start.oem_area.resize(k_oem_area_size, 0xFF);
    if (state) {
      std::vector<std::uint8_t> bytes;
      if (!read_all(state.get(), k_state_limit, bytes, &os_error))
        return refuse(std::string("cannot read ") + k_state_file + ": " + errno_text(os_error));
      std::string reason;
      if (!decode_content(bytes, start, &reason))
        return refuse(std::string(k_state_file) + " is corrupt: " + reason +
                      "; it cannot be migrated to " + k_database_file);
    } else if (os_error != ENOENT) {
      // Only ENOENT means a new token. After any other failure, starting fresh would install
      // initial content, and the unlink further down would then delete the state file that could
      // not be read.
      return refuse("cannot read " + why);
    } else {
      fresh = true;
    }
    // The unlink that follows is not limited to a start that migrated, so after a crash between
    // the rename and the unlink the next open still removes the old file.
    if (!install_database(store->dir_fd_, dir_path, start, &why)) return refuse(why);
  }
  // Migrated: the old file is no longer read, and it holds the device-authentication key.
  if (::unlinkat(store->dir_fd_, k_state_file, 0) == 0) ::fsync(store->dir_fd_);

  if (!database_files_are_plain(store->dir_fd_, k_database_file, &why)) return refuse(why);
  if (!store->db_.open(path, false, &why) || !store->db_.exec(k_pragmas, &why))
    return refuse(std::string("cannot open ") + k_database_file + ": " + why);
  std::int64_t found = 0;
  {
    sqlite_statement version(store->db_, "PRAGMA user_version");
    if (!version.next_row())
      return refuse(std::string(k_database_file) +
                    " is not a token database: " + store->db_.last_error());
    found = version.integer(0);
  }
  // SQLite reports 0 for a database whose user_version was never set, so such a file is refused
  // here. A version above 3 is refused too, as its tables may differ from what the queries below
  // expect.
  if (found < 1 || found > k_schema_version)
    return refuse(std::string(k_database_file) + " has schema version " + std::to_string(found) +
                  "; this token reads versions 1 to " + std::to_string(k_schema_version));
  if (found < k_schema_version && !migrate_schema(store->db_, found, &why))
    return refuse(std::string("cannot upgrade ") + k_database_file + ": " + why);
  if (!store->load_content(&why))
    return refuse(std::string(k_database_file) + " is corrupt: " + why);
  if (created != nullptr) *created = fresh;
  return store;
}

// The database is closed before the lock is released; otherwise another token process could take
// the lock while this connection still had the file open.
token_store::~token_store() {
  db_.close();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool token_store::load_content(std::string* error) {
  sqlite_statement get(
      db_,
      "SELECT manufacturer, issuer, label, serial, devauth_key, devauth_max_tries, "
      "devauth_tries_left, oem_area, fs_capacity FROM device WHERE id = 1");
  if (!get.next_row()) {
    *error = get.failed() ? db_.last_error() : "no device record";
    return false;
  }
  token_content c;
  c.manufacturer = get.text(0);
  c.issuer = get.text(1);
  c.label = get.text(2);
  c.serial = get.text(3);
  const std::vector<std::uint8_t> key = get.blob(4);
  if (key.size() != c.devauth_key.size()) return *error = "bad device key length", false;
  std::copy(key.begin(), key.end(), c.devauth_key.begin());
  const std::int64_t max_tries = get.integer(5);
  const std::int64_t tries_left = get.integer(6);
  const std::int64_t capacity = get.integer(8);
  // Ranges are checked on the 64-bit values before they are narrowed: a stored 256 would otherwise
  // become 0 and 257 would become 1, which valid_content could take for legal counters.
  if (max_tries < 0 || max_tries > 255 || tries_left < 0 || tries_left > 255)
    return *error = "retry counter out of range", false;
  if (capacity < 0 || capacity > std::numeric_limits<std::uint32_t>::max())
    return *error = "bad capacity field", false;
  c.devauth_max_tries = static_cast<std::uint8_t>(max_tries);
  c.devauth_tries_left = static_cast<std::uint8_t>(tries_left);
  c.oem_area = get.blob(7);
  c.fs_capacity = static_cast<std::uint32_t>(capacity);
  if (!valid_content(c, error)) return false;
  content_ = std::move(c);
  return true;
}

// The change is made on a copy, which is written and committed before it replaces content_. When
// the write fails, the result is false and content_ keeps its old value, so a counter in memory
// does not run ahead of the one on disk.
bool token_store::update(const std::function<void(token_content&)>& change) {
  token_content next = content_;
  change(next);
  if (!write_content(next)) return false;
  content_ = std::move(next);
  return true;
}

void token_store::fail_writes_after(int commits) {
  writes_allowed_ = commits < 0 ? -1 : commits;
  sqlite3_commit_hook(db_.handle(), writes_allowed_ < 0 ? nullptr : &token_store::commit_gate,
                      this);
}

// A commit hook that answers non-zero turns the COMMIT into a ROLLBACK.
int token_store::commit_gate(void* self) {
  auto* store = static_cast<token_store*>(self);
  if (store->writes_allowed_ == 0) return 1;
  if (store->writes_allowed_ > 0) --store->writes_allowed_;
  return 0;
}

bool token_store::write_content(const token_content& content) {
  sqlite_transaction tx(db_);
  return tx.active() && insert_content(db_, content) && tx.commit();
}

// Expects a query that selects id, name, create_file_rights and extension in that order. The
// result nullopt stands alike for no such row, a SQLite failure, and PIN rows that are damaged or
// incomplete.
std::optional<application_record> token_store::load_application(sqlite_statement& query) {
  if (!query.next_row()) return std::nullopt;
  application_record r;
  r.id = static_cast<std::uint16_t>(query.integer(0));
  r.name = query.text(1);
  r.create_file_rights = static_cast<std::uint32_t>(query.integer(2));
  r.extension = query.blob(3);
  sqlite_statement pins(db_,
                        "SELECT type, key, max_tries, tries_left, is_default FROM pins WHERE app "
                        "= ?1");
  pins.bind(1, r.id);
  unsigned seen = 0;
  while (pins.next_row()) {
    const std::int64_t type = pins.integer(0);
    const std::vector<std::uint8_t> key = pins.blob(1);
    const std::int64_t max_tries = pins.integer(2);
    const std::int64_t tries_left = pins.integer(3);
    if ((type != 0 && type != 1) || key.size() != 16 || max_tries < 0 || max_tries > 255 ||
        tries_left < 0 || tries_left > 255)
      return std::nullopt;
    pin_record& p = type == 0 ? r.admin : r.user;
    std::copy(key.begin(), key.end(), p.key.begin());
    p.max_tries = static_cast<std::uint8_t>(max_tries);
    p.tries_left = static_cast<std::uint8_t>(tries_left);
    p.is_default = pins.integer(4) != 0;
    if (!valid_pin(p)) return std::nullopt;
    // Type 0 sets bit value 1 and type 1 sets 2, so only an application with both PIN rows reaches
    // 3. The primary key (app, type) keeps a type from appearing twice.
    seen |= 1u << type;
  }
  if (pins.failed() || seen != 3u) return std::nullopt;
  return r;
}

std::optional<application_record> token_store::application(std::uint16_t id) {
  sqlite_statement get(db_,
                       "SELECT id, name, create_file_rights, extension FROM applications WHERE "
                       "id = ?1");
  get.bind(1, id);
  return load_application(get);
}

std::optional<application_record> token_store::application_named(std::string_view name) {
  sqlite_statement get(db_,
                       "SELECT id, name, create_file_rights, extension FROM applications WHERE "
                       "name = ?1");
  get.bind(1, bytes_of(name));
  return load_application(get);
}

std::optional<std::vector<std::string>> token_store::application_names(
    std::uint16_t after, std::size_t limit, std::vector<std::uint16_t>* ids) {
  // Pages by id, with ids and names matching index by index. With ids 1, 2 and 5 and a limit of 2,
  // after = 0 gives 1 and 2, and after = 2 gives 5. Since ids start at 1, 0 is the first page.
  sqlite_statement list(db_,
                        "SELECT id, name FROM applications WHERE id > ?1 ORDER BY id LIMIT ?2");
  list.bind(1, after).bind(2, static_cast<std::int64_t>(limit));
  std::vector<std::string> names;
  ids->clear();
  while (list.next_row()) {
    ids->push_back(static_cast<std::uint16_t>(list.integer(0)));
    names.push_back(list.text(1));
  }
  if (list.failed()) return std::nullopt;
  return names;
}

// BEGIN IMMEDIATE takes the write lock up front, so the name check, the count and the chosen id
// still hold at the insert. record.id is set before the insert, so it is meaningful only when the
// result is ok.
store_status token_store::create_application(application_record& record, std::size_t max_count) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  {
    sqlite_statement existing(db_, "SELECT 1 FROM applications WHERE name = ?1");
    existing.bind(1, bytes_of(record.name));
    if (existing.next_row()) return store_status::exists;
    if (existing.failed()) return store_status::failed;
  }
  // Ids are never reused while the token lives, so a stale handle cannot reach a newer
  // application: the next id follows the highest ever given.
  sqlite_statement stats(db_,
                         "SELECT count(*), (SELECT coalesce(max(seq), 0) FROM sqlite_sequence "
                         "WHERE name = 'applications'), coalesce(max(id), 0) FROM applications");
  // An aggregate without GROUP BY gives one row even for an empty table, so no row means failure.
  // After ids 1, 2 and 3 and the deletion of 3, max(id) is 2 but seq is still 3, and the next id
  // is 4. Before the first insert both are 0, and the next id is 1.
  if (!stats.next_row()) return store_status::failed;
  const auto count = static_cast<std::size_t>(stats.integer(0));
  const std::int64_t highest = std::max(stats.integer(1), stats.integer(2));
  if (count >= max_count || highest >= 65535) return store_status::full;
  record.id = static_cast<std::uint16_t>(highest + 1);
  sqlite_statement put(db_, "INSERT INTO applications VALUES (?1, ?2, ?3, ?4)");
  // Both PIN rows go into the same transaction as the application, since load_application rejects
  // an application that lacks either.
  if (!put.bind(1, record.id)
           .bind(2, bytes_of(record.name))
           .bind(3, record.create_file_rights)
           .bind(4, record.extension)
           .run() ||
      !put_pin(db_, record.id, pin_type::admin, record.admin) ||
      !put_pin(db_, record.id, pin_type::user, record.user) || !tx.commit())
    return store_status::failed;
  return store_status::ok;
}

store_status token_store::delete_application(std::uint16_t id) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  sqlite_statement remove(db_, "DELETE FROM applications WHERE id = ?1");
  if (!remove.bind(1, id).run()) return store_status::failed;
  // sqlite3_changes counts the rows the DELETE removed itself, not those removed by cascade, so 0
  // means that no application had this id.
  if (sqlite3_changes(db_.handle()) == 0) return store_status::not_found;
  return tx.commit() ? store_status::ok : store_status::failed;
}

// A null record leaves that PIN as it is. When both are given, they are committed together or not
// at all.
bool token_store::set_pins(std::uint16_t app, const pin_record* admin, const pin_record* user) {
  sqlite_transaction tx(db_);
  return tx.active() && (admin == nullptr || put_pin(db_, app, pin_type::admin, *admin)) &&
         (user == nullptr || put_pin(db_, app, pin_type::user, *user)) && tx.commit();
}

std::optional<file_record> token_store::file(std::uint16_t app, std::string_view name) {
  sqlite_statement get(db_,
                       "SELECT size, read_rights, write_rights, length(data) FROM files WHERE app "
                       "= ?1 AND name = ?2");
  get.bind(1, app).bind(2, bytes_of(name));
  if (!get.next_row()) return std::nullopt;
  const std::int64_t size = get.integer(0);
  // A row whose bytes disagree with its size is damage: it does not exist for the card OS.
  if (size < 0 || size > 65535 || get.integer(3) != size) return std::nullopt;
  file_record r;
  r.name = name;
  r.size = static_cast<std::uint32_t>(size);
  r.read_rights = static_cast<std::uint32_t>(get.integer(1));
  r.write_rights = static_cast<std::uint32_t>(get.integer(2));
  return r;
}

// Names are stored and compared as blobs, so the order is bytewise: B sorts before a. The last
// name of one page is the after of the next, and an empty after sorts before every non-empty name.
std::optional<std::vector<std::string>> token_store::file_names(std::uint16_t app,
                                                                std::string_view after,
                                                                std::size_t limit) {
  sqlite_statement list(db_,
                        "SELECT name FROM files WHERE app = ?1 AND name > ?2 ORDER BY name LIMIT "
                        "?3");
  list.bind(1, app).bind(2, bytes_of(after)).bind(3, static_cast<std::int64_t>(limit));
  std::vector<std::string> names;
  while (list.next_row()) names.push_back(list.text(0));
  if (list.failed()) return std::nullopt;
  return names;
}

std::size_t token_store::file_count(std::uint16_t app) {
  sqlite_statement count(db_, "SELECT count(*) FROM files WHERE app = ?1");
  count.bind(1, app);
  return count.next_row() ? static_cast<std::size_t>(count.integer(0)) : 0;
}

std::optional<std::uint64_t> token_store::used_space() {
  sqlite_statement sum(db_, "SELECT coalesce(sum(size), 0) FROM files");
  if (!sum.next_row()) return std::nullopt;
  return static_cast<std::uint64_t>(sum.integer(0));
}

store_status token_store::create_file(std::uint16_t app, const file_record& record) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  // zeroblob(?3) reuses the size parameter, so the new file has its full length in zero bytes at
  // once. write_file depends on that, because incremental blob I/O can overwrite bytes but not
  // change a blob's length.
  sqlite_statement put(db_,
                       "INSERT OR IGNORE INTO files VALUES (?1, ?2, ?3, ?4, ?5, zeroblob(?3))");
  if (!put.bind(1, app)
           .bind(2, bytes_of(record.name))
           .bind(3, record.size)
           .bind(4, record.read_rights)
           .bind(5, record.write_rights)
           .run())
    return store_status::failed;
  // OR IGNORE skips a duplicate (app, name) without an error, so it shows only as no changed row.
  // An unknown app breaks the foreign key, which OR IGNORE does not cover, and ends as failed
  // above.
  if (sqlite3_changes(db_.handle()) == 0) return store_status::exists;
  return tx.commit() ? store_status::ok : store_status::failed;
}

store_status token_store::delete_file(std::uint16_t app, std::string_view name) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  sqlite_statement remove(db_, "DELETE FROM files WHERE app = ?1 AND name = ?2");
  if (!remove.bind(1, app).bind(2, bytes_of(name)).run()) return store_status::failed;
  if (sqlite3_changes(db_.handle()) == 0) return store_status::not_found;
  return tx.commit() ? store_status::ok : store_status::failed;
}

// The files table has no INTEGER PRIMARY KEY, so rowid is SQLite's own row number, which
// sqlite3_blob_open needs. The result -1 stands for a missing file or a failed query, and
// blob_handle turns it into a null handle.
std::int64_t token_store::file_rowid(std::uint16_t app, std::string_view name) {
  sqlite_statement get(db_, "SELECT rowid FROM files WHERE app = ?1 AND name = ?2");
  get.bind(1, app).bind(2, bytes_of(name));
  return get.next_row() ? get.integer(0) : -1;
}

namespace {

// Owns one incremental blob handle on files.data. get() is null when the rowid was negative or the
// open failed, so callers test it before use. close() clears the pointer, so the destructor does
// not close the handle twice.
class blob_handle {
 public:
  blob_handle(sqlite3* db, std::int64_t rowid, bool writable) {
    if (rowid < 0 || sqlite3_blob_open(db, "main", "files", "data", rowid, writable ? 1 : 0,
                                       &blob_) != SQLITE_OK)
      blob_ = nullptr;
  }
  ~blob_handle() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }
  blob_handle(const blob_handle&) = delete;
  blob_handle& operator=(const blob_handle&) = delete;
  sqlite3_blob* get() const { return blob_; }
  // Closing reports a failed write that the write itself did not.
  bool close() {
    const int rc = sqlite3_blob_close(blob_);
    blob_ = nullptr;
    return rc == SQLITE_OK;
  }

 private:
  sqlite3_blob* blob_ = nullptr;
};

// The offset is tested first, so size - offset cannot wrap below zero. In a blob of 100 bytes,
// offset 90 with length 10 fits, length 11 does not, and offset 100 fits only with length 0.
bool range_fits(sqlite3_blob* blob, std::uint32_t offset, std::size_t length) {
  const int size = sqlite3_blob_bytes(blob);
  return size >= 0 && offset <= static_cast<std::uint32_t>(size) &&
         length <= static_cast<std::size_t>(size) - offset;
}

}  // namespace

bool token_store::read_file(std::uint16_t app, std::string_view name, std::uint32_t offset,
                            std::span<std::uint8_t> out) {
  blob_handle blob(db_.handle(), file_rowid(app, name), false);
  if (blob.get() == nullptr || !range_fits(blob.get(), offset, out.size())) return false;
  // An empty read returns only after the range check, so it still fails for a missing file or an
  // offset beyond the end.
  if (out.empty()) return true;
  return sqlite3_blob_read(blob.get(), out.data(), static_cast<int>(out.size()),
                           static_cast<int>(offset)) == SQLITE_OK;
}

bool token_store::write_file(std::uint16_t app, std::string_view name, std::uint32_t offset,
                             std::span<const std::uint8_t> data) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return false;
  {
    blob_handle blob(db_.handle(), file_rowid(app, name), true);
    if (blob.get() == nullptr || !range_fits(blob.get(), offset, data.size())) return false;
    if (!data.empty() && sqlite3_blob_write(blob.get(), data.data(), static_cast<int>(data.size()),
                                            static_cast<int>(offset)) != SQLITE_OK)
      return false;
    // The handle is closed before COMMIT, so a write error reported only at close still stops the
    // commit. On an early return the handle is destroyed before tx, which was declared first, and
    // the rollback runs with no blob open.
    if (!blob.close()) return false;
  }
  return tx.commit();
}

}  // namespace zq5::vtoken

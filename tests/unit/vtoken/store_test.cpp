// SPDX-License-Identifier: Apache-2.0
#include "core/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "core/card_os.h"
#include "core/legacy_state.h"
#include "core/slot_keys.h"
#include "test_util.h"

namespace zq5::vtoken {
namespace {

using test::bytes;
using test::case2e;
using test::case3e;
using test::data_of;
using test::sw_of;
using test::text;

namespace fs = std::filesystem;

// Replaces whatever the file held. The stream is closed on return, so a store opened afterwards
// finds all the bytes.
void write_all(const fs::path& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Keeps one state directory per test, which can be opened several times to play a restart. A store
// holds the directory for as long as it lives, so an earlier one has to be destroyed before the
// next open() can succeed.
class vtoken_store : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vtoken_store_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only the path is set; the directory does not exist yet. The store makes it on its first
    // open, and tests that plant files beforehand create it themselves.
    dir_ = root_ / "state";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns null on refusal, with the reason in error_. That is cleared first, so a message is
  // never left over from an earlier call. A caller that drops the result closes the store again at
  // the end of that statement.
  std::unique_ptr<token_store> open(const token_content& initial = {}, bool* created = nullptr) {
    error_.clear();
    return token_store::open_directory(dir_, initial, &error_, created);
  }

  fs::path root_;
  fs::path dir_;
  std::string error_;
};

// Two runs over one directory. The block around the first makes its store go out of scope, without
// which the second open would be refused as in use.
TEST_F(vtoken_store, token_survives_a_restart) {
  token_content initial;
  initial.serial = "PERSIST-1";
  bool created = false;
  {
    auto store = open(initial, &created);
    ASSERT_TRUE(store) << error_;
    EXPECT_TRUE(created);
    // Private: the state holds the device-authentication key.
    for (const fs::path& path :
         {dir_, dir_ / token_store::k_database_file, dir_ / token_store::k_lock_file}) {
      struct stat st;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      // 077 picks the bits of group and others: 0600 leaves 0, while 0640 would leave 040 and
      // fail.
      EXPECT_EQ(st.st_mode & 077, 0u) << path;
    }
    card_os os(hardware_config{}, *store);
    ASSERT_EQ(sw_of(os.execute(case3e(0x80, 0x02, 0x00, 0x00, text("kept label")))), 0x9000);
    // The last two header bytes give the offset, here 0x10; the check after the restart reads the
    // three bytes from there.
    ASSERT_EQ(sw_of(os.execute(case3e(0xC0, 0x0C, 0x00, 0x10, text("oem")))), 0x9000);
    ASSERT_EQ(sw_of(os.execute(case2e(0x80, 0x50, 0x00, 0x00, 8))), 0x9000);
    // A wrong authentication is answered with 63Cx, where x is the number of tries left. One
    // failure takes the ten of a new token to nine, and the 9 checked after the restart shows that
    // reopening does not give the try back.
    ASSERT_EQ(sw_of(os.execute(case3e(0x80, 0x10, 0x00, 0x00, bytes(16, 0)))), 0x63C9);
  }
  // Content passed to open() is used only to make a new token. The directory already has one, so
  // this serial must not appear.
  token_content other;
  other.serial = "IGNORED";
  auto store = open(other, &created);
  ASSERT_TRUE(store) << error_;
  EXPECT_FALSE(created);
  EXPECT_EQ(store->content().serial, "PERSIST-1");
  EXPECT_EQ(store->content().label, "kept label");
  EXPECT_EQ(store->content().devauth_tries_left, 9);
  EXPECT_EQ(
      bytes(store->content().oem_area.begin() + 0x10, store->content().oem_area.begin() + 0x13),
      text("oem"));
  // Whatever the database made beside itself (its log) is private too.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    struct stat st;
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }
  // The authentication of the previous run does not carry over.
  card_os os(hardware_config{}, *store);
  EXPECT_FALSE(os.device_authenticated());
}

TEST_F(vtoken_store, leftover_temp_file_does_not_break_loading) {
  {
    token_content initial;
    initial.label = "committed";
    ASSERT_TRUE(open(initial)) << error_;
  }
  // Both the bare prefix and a name with a random-looking ending count as leftovers, and opening
  // the store removes them.
  const std::string prefix = token_store::k_temp_prefix;
  write_all(dir_ / prefix, text("half written garbage"));
  write_all(dir_ / (prefix + ".a1b2c3"), text("another"));
  // Opened with default content, so the label "committed" can only come from the database.
  auto store = open();
  ASSERT_TRUE(store) << error_;
  EXPECT_EQ(store->content().label, "committed");
  EXPECT_FALSE(fs::exists(dir_ / prefix));
  EXPECT_FALSE(fs::exists(dir_ / (prefix + ".a1b2c3")));
}

// A temporary file by itself is no state: its content is ignored and a token is created as in an
// empty directory.
TEST_F(vtoken_store, temp_file_without_state_starts_a_new_token) {
  fs::create_directories(dir_);
  write_all(dir_ / (std::string(token_store::k_temp_prefix) + ".0f0f0f"), text("never renamed"));
  bool created = false;
  auto store = open(token_content{}, &created);
  ASSERT_TRUE(store) << error_;
  EXPECT_TRUE(created);
}

// A token.state file is taken over into the database at the first open and then deleted. The
// second open has only the database to read, so the fields checked at the end have passed through
// both.
TEST_F(vtoken_store, earlier_state_file_is_migrated) {
  token_content old;
  old.serial = "MIGRATE-1";
  old.label = "old label";
  old.devauth_key.fill(0x3C);
  old.devauth_tries_left = 4;
  old.oem_area[7] = 0x42;
  old.fs_capacity = 0x00020000;
  fs::create_directories(dir_);
  // create_directories() leaves the mode to the umask; this sets it to exactly 0700.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  write_all(dir_ / token_store::k_state_file, encode_content(old));

  // Starts as true so that the check below proves the store wrote false: a migrated token does not
  // count as a new one.
  bool created = true;
  {
    auto store = open(token_content{}, &created);
    ASSERT_TRUE(store) << error_;
    EXPECT_FALSE(created);
    // Written once into the database; the old file, which holds the key, is gone.
    EXPECT_FALSE(fs::exists(dir_ / token_store::k_state_file));
    EXPECT_TRUE(fs::exists(dir_ / token_store::k_database_file));
    card_os os(hardware_config{}, *store);
    // Changes one field after the migration. The new label at the end, beside the old serial,
    // shows that later writes go to the database and that the old values are not brought in again.
    ASSERT_EQ(sw_of(os.execute(case3e(0x80, 0x02, 0x00, 0x00, text("new label")))), 0x9000);
  }
  auto store = open(token_content{}, &created);
  ASSERT_TRUE(store) << error_;
  EXPECT_FALSE(created);
  const token_content& now = store->content();
  EXPECT_EQ(now.serial, "MIGRATE-1");
  EXPECT_EQ(now.label, "new label");
  EXPECT_EQ(now.devauth_key, old.devauth_key);
  EXPECT_EQ(now.devauth_tries_left, 4);
  EXPECT_EQ(now.oem_area, old.oem_area);
  EXPECT_EQ(now.fs_capacity, 0x00020000u);
}

// Each damaged file has to be refused with a message naming it and has to stay on disk. Starting a
// new token in its place would silently lose the old one.
TEST_F(vtoken_store, damaged_state_is_refused_with_a_reason) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  const bytes good = encode_content(token_content{});
  bytes flipped = good;
  // The encoded content ends in a SHA-256 digest of all that precedes it, so a single changed bit
  // is noticed whichever field it falls in.
  flipped[good.size() / 2] ^= 0x01;
  struct damage {
    const char* name;
    const char* file;
    bytes content;
    const char* message;
  };
  const damage cases[] = {
      {"empty state file", token_store::k_state_file, {}, "token.state is corrupt"},
      {"truncated state file", token_store::k_state_file,
       bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       "token.state is corrupt"},
      {"one bit flipped", token_store::k_state_file, flipped, "token.state is corrupt"},
      {"foreign state file", token_store::k_state_file, text("channel=scsi\nserial=X\n"),
       "token.state is corrupt"},
      {"foreign database", token_store::k_database_file, bytes(8192, 0x5A), "token.db"},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    write_all(dir_ / d.file, d.content);
    EXPECT_FALSE(open());
    EXPECT_NE(error_.find(d.message), std::string::npos) << error_;
    // Nothing was made of it: the next start meets the same file.
    EXPECT_TRUE(fs::exists(dir_ / d.file));
    // Leaves the next case with only its own damaged file to meet.
    fs::remove(dir_ / d.file);
  }
  // The counter-check: undamaged bytes under the same name are accepted, so the refusals above
  // came from the damage and not from the directory.
  write_all(dir_ / token_store::k_state_file, good);
  EXPECT_TRUE(open()) << error_;
}

// The store keeps its schema version in SQLite's user_version. An unknown number is refused
// instead of being guessed at, and the message names it.
TEST_F(vtoken_store, database_of_another_schema_version_is_refused) {
  { ASSERT_TRUE(open()) << error_; }
  {
    sqlite_db db;
    std::string why;
    ASSERT_TRUE(db.open((dir_ / token_store::k_database_file).string(), false, &why)) << why;
    ASSERT_TRUE(db.exec("PRAGMA user_version=7", &why)) << why;
  }
  EXPECT_FALSE(open());
  EXPECT_NE(error_.find("schema version 7"), std::string::npos) << error_;
}

// A database of the version before containers keeps its applications and gains containers.
TEST_F(vtoken_store, database_without_containers_gains_them) {
  {
    auto store = open();
    ASSERT_TRUE(store) << error_;
    application_record app;
    app.name = "KEPT";
    app.create_file_rights = 0xFF;
    app.admin = app.user = pin_record{{}, 3, 3, true};
    ASSERT_EQ(store->create_application(app, 8), store_status::ok);
  }
  {
    // The database is opened directly only after the store above has gone. Dropping the tables and
    // setting user_version to 1 makes it look like one from before containers.
    sqlite_db db;
    std::string why;
    ASSERT_TRUE(db.open((dir_ / token_store::k_database_file).string(), false, &why)) << why;
    ASSERT_TRUE(
        db.exec("DROP TABLE key_pairs; DROP TABLE certificates; DROP TABLE containers; "
                "PRAGMA user_version=1",
                &why))
        << why;
  }
  auto store = open();
  ASSERT_TRUE(store) << error_;
  const auto app = store->application_named("KEPT");
  ASSERT_TRUE(app);
  container_record c;
  // Uses the id read back from the upgraded database, which ties the new container to the
  // application that was kept.
  c.app = app->id;
  c.name = "NEW";
  ASSERT_EQ(store->create_container(c, 8), store_status::ok);
  const bytes cert = {1, 2, 3};
  ASSERT_EQ(store->put_certificate(c.id, true, cert), store_status::ok);
  // Needed before the next line: an assignment calls open() while the old store still exists, and
  // that open would be refused because the directory is in use.
  store.reset();
  store = open();
  ASSERT_TRUE(store) << error_;
  bytes back;
  ASSERT_EQ(store->certificate(c.id, true, back), store_status::ok);
  EXPECT_EQ(back, cert);
}

// Slot key pairs: RSA and SM2 come back as the same keys after a restart, a database of the
// version before key pairs gains the table, and deleting the container takes its keys along.
TEST_F(vtoken_store, slot_key_pairs_persist_and_go_with_their_container) {
  auto generate = [](const char* type, unsigned bits) {
    // EVP_PKEY_Q_keygen() takes variable arguments and reads the RSA size as a size_t, hence the
    // cast; a plain unsigned could be read with the wrong width. SM2 takes no further argument, so
    // 0 bits selects the shorter call.
    pkey_ptr key(bits != 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits))
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    return key;
  };
  const pkey_ptr rsa = generate("RSA", 1024);
  const pkey_ptr sm2 = generate("SM2", 0);
  ASSERT_TRUE(rsa && sm2);
  // Declared outside the blocks because the ids that the store fills in are needed again after
  // each reopening.
  container_record c;
  {
    auto store = open();
    ASSERT_TRUE(store) << error_;
    application_record app;
    app.name = "KEYS";
    app.admin = app.user = pin_record{{}, 3, 3, true};
    ASSERT_EQ(store->create_application(app, 8), store_status::ok);
    c.app = app.id;
    c.name = "C";
    ASSERT_EQ(store->create_container(c, 8), store_status::ok);
  }
  {
    sqlite_db db;
    std::string why;
    ASSERT_TRUE(db.open((dir_ / token_store::k_database_file).string(), false, &why)) << why;
    // Takes the database back to version 2, the one without key pairs. The application and the
    // container stay, so the next open has to add the table around existing rows.
    ASSERT_TRUE(db.exec("DROP TABLE key_pairs; PRAGMA user_version=2", &why)) << why;
  }
  {
    auto store = open();
    ASSERT_TRUE(store) << error_;
    // A slot without a key gives null. The flag selects the slot: true is the signing pair, false
    // the exchange pair.
    EXPECT_EQ(load_slot_key(*store, c.id, true), nullptr);
    ASSERT_EQ(store_slot_key(*store, c.id, true, sm2.get()), store_status::ok);
    ASSERT_EQ(store_slot_key(*store, c.id, false, rsa.get()), store_status::ok);
    EXPECT_EQ(store_slot_key(*store, 999, false, rsa.get()), store_status::not_found);
  }
  auto store = open();
  ASSERT_TRUE(store) << error_;
  const auto row = store->container(c.app, c.id);
  ASSERT_TRUE(row);
  // Algorithm and size can be read from the container's row without loading a key. The two slots
  // hold different kinds, so mixing them up would show here.
  EXPECT_EQ(row->sign_alg, k_slot_sm2);
  EXPECT_EQ(row->sign_bits, 256U);
  EXPECT_EQ(row->exchange_alg, k_slot_rsa);
  EXPECT_EQ(row->exchange_bits, 1024U);
  const pkey_ptr sign_back = load_slot_key(*store, c.id, true);
  const pkey_ptr exchange_back = load_slot_key(*store, c.id, false);
  ASSERT_TRUE(sign_back && exchange_back);
  // Compared with 1 and not just tested as true, because EVP_PKEY_eq() returns negative values
  // when the keys cannot be compared.
  EXPECT_EQ(EVP_PKEY_eq(sign_back.get(), sm2.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(exchange_back.get(), rsa.get()), 1);
  EXPECT_EQ(EVP_PKEY_is_a(sign_back.get(), "SM2"), 1);
  ASSERT_EQ(store->delete_container(c.app, "C"), store_status::ok);
  bytes gone;
  EXPECT_EQ(store->key_pair(c.id, true, gone), store_status::not_found);
}

// A memory store put back to an image taken earlier holds exactly what it held then, whatever
// happened since, and the image serves again; a store on disk neither gives nor takes one.
TEST_F(vtoken_store, memory_image_puts_back_every_change) {
  auto store = token_store::in_memory(token_content{});
  ASSERT_TRUE(store);
  application_record app;
  app.name = "IMG";
  app.admin = app.user = pin_record{{}, 3, 3, true};
  ASSERT_EQ(store->create_application(app, 8), store_status::ok);
  ASSERT_EQ(store->create_file(app.id, file_record{"f", 8, 0xFF, 0xFF}), store_status::ok);
  const bytes written = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(store->write_file(app.id, "f", 0, written));
  container_record c;
  c.app = app.id;
  c.name = "C";
  ASSERT_EQ(store->create_container(c, 8), store_status::ok);
  const pkey_ptr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(sm2);
  ASSERT_EQ(store_slot_key(*store, c.id, true, sm2.get()), store_status::ok);
  const auto image = store->save_image();
  ASSERT_TRUE(image);

  // Two rounds with the same image: the first rewind must neither use it up nor alter it. Each
  // round changes one thing of every kind, namely a PIN counter, the token content, a file, a
  // container and the list of applications.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    pin_record spent = app.user;
    spent.tries_left = 0;
    ASSERT_TRUE(store->set_pins(app.id, nullptr, &spent));
    ASSERT_TRUE(store->update([](token_content& t) { t.devauth_tries_left = 1; }));
    ASSERT_TRUE(store->write_file(app.id, "f", 0, bytes(8, 0xEE)));
    ASSERT_EQ(store->delete_container(app.id, "C"), store_status::ok);
    application_record other;
    other.name = "OTHER";
    ASSERT_EQ(store->create_application(other, 8), store_status::ok);

    ASSERT_TRUE(store->rewind(*image));
    const auto back = store->application(app.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->user.tries_left, 3);
    EXPECT_EQ(store->content().devauth_tries_left, 10);
    // The size of the buffer sets how much is read, here the whole eight-byte file.
    bytes read(8);
    ASSERT_TRUE(store->read_file(app.id, "f", 0, read));
    EXPECT_EQ(read, written);
    EXPECT_FALSE(store->application_named("OTHER"));
    const pkey_ptr key = load_slot_key(*store, c.id, true);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), sm2.get()), 1);
    // What the store read back from its database, not only its copy of the content.
    auto reread = token_store::in_memory(token_content{});
    ASSERT_TRUE(reread && reread->rewind(*image));
    EXPECT_EQ(reread->content().devauth_tries_left, 10);
  }

  auto on_disk = open();
  ASSERT_TRUE(on_disk) << error_;
  EXPECT_FALSE(on_disk->save_image());
  // The refused rewind must also leave the store as it was, which is why the application from the
  // image is looked up afterwards and not found.
  EXPECT_FALSE(on_disk->rewind(*image));
  EXPECT_FALSE(on_disk->application_named("IMG"));
}

// Slot keys are read back only as the whole PKCS#8 DER they were stored as.
TEST_F(vtoken_store, slot_key_is_read_only_from_whole_der) {
  auto store = token_store::in_memory(token_content{});
  ASSERT_TRUE(store);
  application_record app;
  app.name = "K";
  ASSERT_EQ(store->create_application(app, 8), store_status::ok);
  container_record c;
  c.app = app.id;
  c.name = "C";
  ASSERT_EQ(store->create_container(c, 8), store_status::ok);
  const pkey_ptr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(sm2);
  ASSERT_EQ(store_slot_key(*store, c.id, true, sm2.get()), store_status::ok);
  bytes der;
  ASSERT_EQ(store->key_pair(c.id, true, der), store_status::ok);
  bytes trailing = der;
  // One byte behind a valid encoding. A DER parser stops at the end of the structure and would
  // accept this unless the length consumed is compared with the length stored.
  trailing.push_back(0);
  const struct {
    const char* what;
    bytes stored;
    bool loads;
  } cases[] = {
      {"as stored", der, true},
      {"a byte more", trailing, false},
      {"cut short", bytes(der.begin(), der.end() - 1), false},
      {"not DER", bytes(der.size(), 0x5A), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Overwrites the same slot with the same algorithm and size, so only the bytes differ between
    // cases. Storing succeeds even for damaged ones; it is load_slot_key() that has to turn them
    // down.
    ASSERT_EQ(store->put_key_pair(c.id, true, k_slot_sm2, 256, k.stored), store_status::ok);
    const pkey_ptr key = load_slot_key(*store, c.id, true);
    EXPECT_EQ(key != nullptr, k.loads);
    if (key) {
      EXPECT_EQ(EVP_PKEY_eq(key.get(), sm2.get()), 1);
    }
  }
}

// Statements are kept prepared per connection: the same text in use twice at once, a use that
// stopped after one row, and a use that binds nothing each behave as a fresh statement.
TEST(vtoken_sqlite, kept_statements_behave_as_fresh_ones) {
  sqlite_db db;
  std::string why;
  ASSERT_TRUE(db.open(":memory:", true, &why)) << why;
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);", &why))
      << why;
  constexpr const char* k_rows = "SELECT x FROM t ORDER BY x";
  std::vector<std::int64_t> outer_rows;
  {
    sqlite_statement outer(db, k_rows);
    while (outer.next_row()) {
      outer_rows.push_back(outer.integer(0));
      // Runs the same text while the outer loop stands on a row. If both used one prepared
      // statement, the inner loop would carry the outer one to its end. With separate ones the sum
      // is 1 + 2 + 3 = 6 in each of three rounds.
      sqlite_statement inner(db, k_rows);
      std::int64_t sum = 0;
      while (inner.next_row()) sum += inner.integer(0);
      EXPECT_FALSE(inner.failed());
      EXPECT_EQ(sum, 6);
    }
    EXPECT_FALSE(outer.failed());
  }
  EXPECT_EQ(outer_rows, (std::vector<std::int64_t>{1, 2, 3}));
  {
    sqlite_statement stopped(db, k_rows);
    ASSERT_TRUE(stopped.next_row());
  }
  {
    // Must begin at the first row again. A statement kept without a reset would go on from where
    // the use above stopped and give 2.
    sqlite_statement again(db, k_rows);
    ASSERT_TRUE(again.next_row());
    EXPECT_EQ(again.integer(0), 1);
  }
  // A kept statement holds no read of the table once its use ended.
  EXPECT_TRUE(db.exec("DROP TABLE t", &why)) << why;
  constexpr const char* k_unbound = "SELECT ?1 IS NULL";
  {
    sqlite_statement bound(db, k_unbound);
    bound.bind(1, std::int64_t{5});
    ASSERT_TRUE(bound.next_row());
    EXPECT_EQ(bound.integer(0), 0);
  }
  // SQLite keeps bound values across a reset, so they have to be cleared separately. If the 5 from
  // above were still bound, the answer would be 0; an unbound parameter is NULL and gives 1.
  sqlite_statement unbound(db, k_unbound);
  ASSERT_TRUE(unbound.next_row());
  EXPECT_EQ(unbound.integer(0), 1);
}

// Both opens happen in this one process, so the lock has to work per open and not per process:
// classic POSIX record locks would let the second one in.
TEST_F(vtoken_store, second_process_on_the_same_directory_is_refused) {
  auto first = open();
  ASSERT_TRUE(first) << error_;
  EXPECT_FALSE(open());
  EXPECT_NE(error_.find("in use"), std::string::npos) << error_;
  first.reset();
  EXPECT_TRUE(open()) << error_;
}

TEST_F(vtoken_store, failed_write_keeps_the_old_content) {
  auto store = open();
  ASSERT_TRUE(store) << error_;
  // A file size limit below the state's size makes the next write fail, even for root.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // special rights.
  const rlimit small{1024, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  card_os os(hardware_config{}, *store);
  // With SIGXFSZ ignored, a write beyond the limit returns an error instead of ending the process.
  // The status word is kept and checked only after the limit is lifted, so that test output going
  // to a file is not cut off too.
  const std::uint16_t sw = sw_of(os.execute(case3e(0x80, 0x02, 0x00, 0x00, text("lost"))));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(sw, 0x6581);
  // The copy in memory must not run ahead of the disk: the default label is still there although
  // the command carried a new one. The reopening below checks the same for what was stored.
  EXPECT_EQ(store->content().label, "Q5 Token");
  // The failed write left no temp file behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // Position 0 means that the name starts with the prefix; any other result is a file that may
    // stay.
    EXPECT_NE(entry.path().filename().string().rfind(token_store::k_temp_prefix, 0), 0u)
        << entry.path();
  }
  store.reset();
  store = open();
  ASSERT_TRUE(store) << error_;
  EXPECT_EQ(store->content().label, "Q5 Token");
}

TEST(vtoken_store_format, newer_fields_are_skipped) {
  token_content c;
  c.label = "with extras";
  bytes blob = encode_content(c);
  blob.resize(blob.size() - 32);  // drop the digest, append a field of a later version
  const bytes extra = {0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 'a', 'p', 'p'};
  blob.insert(blob.end(), extra.begin(), extra.end());
  std::uint8_t digest[32];
  unsigned int n = 0;
  // The digest has to be made again over the longer content. With the old one the blob would be
  // refused as corrupt before the unknown field is ever looked at.
  ASSERT_EQ(EVP_Digest(blob.data(), blob.size(), digest, &n, EVP_sha256(), nullptr), 1);
  blob.insert(blob.end(), digest, digest + 32);

  token_content out;
  std::string error;
  ASSERT_TRUE(decode_content(blob, out, &error)) << error;
  EXPECT_EQ(out.label, "with extras");
}

TEST(vtoken_store_format, round_trip_keeps_every_field) {
  token_content c;
  c.manufacturer = "M";
  c.issuer = "I";
  c.label = "L";
  c.serial = "S";
  c.devauth_key.fill(0xA5);
  // Maximum and remaining tries differ, so exchanging the two fields would be noticed.
  c.devauth_max_tries = 5;
  c.devauth_tries_left = 2;
  c.oem_area[4095] = 0x00;
  // Four different bytes, so a mistake in the byte order changes the value.
  c.fs_capacity = 0x12345678;
  token_content out;
  std::string error;
  ASSERT_TRUE(decode_content(encode_content(c), out, &error)) << error;
  EXPECT_EQ(out.manufacturer, "M");
  EXPECT_EQ(out.issuer, "I");
  EXPECT_EQ(out.label, "L");
  EXPECT_EQ(out.serial, "S");
  EXPECT_EQ(out.devauth_key, c.devauth_key);
  EXPECT_EQ(out.devauth_max_tries, 5);
  EXPECT_EQ(out.devauth_tries_left, 2);
  EXPECT_EQ(out.oem_area, c.oem_area);
  EXPECT_EQ(out.fs_capacity, 0x12345678u);
}

}  // namespace
}  // namespace zq5::vtoken

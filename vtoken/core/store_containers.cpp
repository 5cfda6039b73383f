// SPDX-License-Identifier: Apache-2.0
// Containers, their key pairs and certificates in the token's database.
#include <sqlite3.h>

#include <algorithm>

#include "core/store.h"

namespace zq5::vtoken {
namespace {

// Names reach the database through this view on insert and on lookup alike, so both sides are
// bound the same way and compare as the same kind of value; binding one of them as text could make
// equal names miss each other. The span borrows the characters and is valid only as long as they
// are.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// load_container reads these columns by position, so their order here and the indexes there must
// change together. The trailing space separates the WHERE clause that the callers append.
constexpr const char* k_container_columns =
    "SELECT id, app, name, sign_alg, sign_bits, exchange_alg, exchange_bits FROM containers ";

// Algorithm 0 to 2, and a length that fits the 32-bit field it is later cast to: 0x100000000 would
// otherwise become 0. The length is not checked against the algorithm.
bool valid_key(std::int64_t alg, std::int64_t bits) {
  return alg >= 0 && alg <= 2 && bits >= 0 && bits <= 0xFFFFFFFFLL;
}

}  // namespace

// Steps the bound query once and turns its row into a record. No row, a database failure and a row
// with values out of range all give nullopt, so callers cannot tell them apart.
std::optional<container_record> token_store::load_container(sqlite_statement& query) {
  if (!query.next_row()) return std::nullopt;
  container_record r;
  const std::int64_t id = query.integer(0);
  const std::int64_t app = query.integer(1);
  // Checked on the 64-bit values before they are narrowed: an id of 65537 would otherwise pass as
  // container 1.
  if (id < 1 || id > 65535 || app < 1 || app > 65535 ||
      !valid_key(query.integer(3), query.integer(4)) ||
      !valid_key(query.integer(5), query.integer(6)))
    return std::nullopt;
  r.id = static_cast<std::uint16_t>(id);
  r.app = static_cast<std::uint16_t>(app);
  r.name = query.text(2);
  r.sign_alg = static_cast<std::uint8_t>(query.integer(3));
  r.sign_bits = static_cast<std::uint32_t>(query.integer(4));
  r.exchange_alg = static_cast<std::uint8_t>(query.integer(5));
  r.exchange_bits = static_cast<std::uint32_t>(query.integer(6));
  return r;
}

// Ids are unique across applications, yet the application is matched too, so an id that belongs to
// another application is not found.
std::optional<container_record> token_store::container(std::uint16_t app, std::uint16_t id) {
  const std::string sql = std::string(k_container_columns) + "WHERE app = ?1 AND id = ?2";
  sqlite_statement get(db_, sql.c_str());
  get.bind(1, app).bind(2, id);
  return load_container(get);
}

std::optional<container_record> token_store::container_named(std::uint16_t app,
                                                             std::string_view name) {
  const std::string sql = std::string(k_container_columns) + "WHERE app = ?1 AND name = ?2";
  sqlite_statement get(db_, sql.c_str());
  get.bind(1, app).bind(2, bytes_of(name));
  return load_container(get);
}

// Pages through the containers: a caller passes the last id it received as `after` to get the next
// page. Ascending id is creation order because create_container always hands out a number above
// the highest so far.
std::optional<std::vector<std::string>> token_store::container_names(
    std::uint16_t app, std::uint16_t after, std::size_t limit, std::vector<std::uint16_t>* ids) {
  sqlite_statement list(
      db_, "SELECT id, name FROM containers WHERE app = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
  list.bind(1, app).bind(2, after).bind(3, static_cast<std::int64_t>(limit));
  std::vector<std::string> names;
  ids->clear();
  while (list.next_row()) {
    ids->push_back(static_cast<std::uint16_t>(list.integer(0)));
    names.push_back(list.text(1));
  }
  // next_row also ends the loop on an error, so without this check a list cut short would look
  // complete. On nullopt, ids may already hold some entries.
  if (list.failed()) return std::nullopt;
  return names;
}

// The name check, the limits and the insert share one transaction, so they see the same state. A
// duplicate name is reported as exists even when the application is also at its limit.
store_status token_store::create_container(container_record& record,
                                           std::size_t max_per_application) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  {
    sqlite_statement existing(db_, "SELECT 1 FROM containers WHERE app = ?1 AND name = ?2");
    existing.bind(1, record.app).bind(2, bytes_of(record.name));
    if (existing.next_row()) return store_status::exists;
    if (existing.failed()) return store_status::failed;
  }
  // As for applications, ids are never reused while the token lives: a stale handle cannot
  // reach a newer container.
  sqlite_statement stats(db_,
                         "SELECT (SELECT count(*) FROM containers WHERE app = ?1), (SELECT "
                         "coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'containers'), "
                         "(SELECT coalesce(max(id), 0) FROM containers)");
  stats.bind(1, record.app);
  if (!stats.next_row()) return store_status::failed;
  const auto count = static_cast<std::size_t>(stats.integer(0));
  // sqlite_sequence remembers the highest id even after its row is deleted. With ids 1 to 5
  // created and 5 deleted, the table's maximum is 4 but the sequence still says 5, so the next id
  // is 6. Once 65535 has been given out the result is full, however few containers remain.
  const std::int64_t highest = std::max(stats.integer(1), stats.integer(2));
  if (count >= max_per_application || highest >= 65535) return store_status::full;
  // The record is changed before the insert runs, so its id means something only when the result
  // is ok.
  record.id = static_cast<std::uint16_t>(highest + 1);
  record.sign_alg = record.exchange_alg = 0;
  record.sign_bits = record.exchange_bits = 0;
  // Without a column list the values follow the table's own column order; the four zeros are the
  // empty signing and exchange slots.
  sqlite_statement put(db_, "INSERT INTO containers VALUES (?1, ?2, ?3, 0, 0, 0, 0)");
  if (!put.bind(1, record.id).bind(2, record.app).bind(3, bytes_of(record.name)).run() ||
      !tx.commit())
    return store_status::failed;
  return store_status::ok;
}

store_status token_store::delete_container(std::uint16_t app, std::string_view name) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  sqlite_statement remove(db_, "DELETE FROM containers WHERE app = ?1 AND name = ?2");
  if (!remove.bind(1, app).bind(2, bytes_of(name)).run()) return store_status::failed;
  // sqlite3_changes reports the last statement's directly affected rows, so zero means that no
  // container had this name.
  if (sqlite3_changes(db_.handle()) == 0) return store_status::not_found;
  return tx.commit() ? store_status::ok : store_status::failed;
}

// Updates only the container row, not key_pairs. The algorithm must be 0 to 2, because
// load_container rejects a row with any other value.
bool token_store::set_container_key(std::uint16_t id, bool sign, std::uint8_t alg,
                                    std::uint32_t bits) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return false;
  sqlite_statement put(db_,
                       sign ? "UPDATE containers SET sign_alg = ?2, sign_bits = ?3 WHERE id = ?1"
                            : "UPDATE containers SET exchange_alg = ?2, exchange_bits = ?3 "
                              "WHERE id = ?1");
  // The chain stops at the first failure, so an unknown id, which changes no row, returns false
  // without reaching the commit.
  return put.bind(1, id).bind(2, alg).bind(3, static_cast<std::int64_t>(bits)).run() &&
         sqlite3_changes(db_.handle()) == 1 && tx.commit();
}

store_status token_store::key_pair(std::uint16_t container, bool sign,
                                   std::vector<std::uint8_t>& out) {
  sqlite_statement get(db_, "SELECT private_key FROM key_pairs WHERE container = ?1 AND sign = ?2");
  get.bind(1, container).bind(2, sign ? 1 : 0);
  // next_row is false both for an empty slot and for an error; failed() separates them. `out` is
  // assigned only when a row was found.
  if (!get.next_row()) return get.failed() ? store_status::failed : store_status::not_found;
  out = get.blob(0);
  return store_status::ok;
}

store_status token_store::put_key_pair(std::uint16_t container, bool sign, std::uint8_t alg,
                                       std::uint32_t bits,
                                       std::span<const std::uint8_t> private_der) {
  // Algorithm 0 marks an empty slot, so it cannot accompany a key, and neither can an empty key.
  if (!valid_key(alg, bits) || alg == 0 || private_der.empty()) return store_status::failed;
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  sqlite_statement slot(db_,
                        sign ? "UPDATE containers SET sign_alg = ?2, sign_bits = ?3 WHERE id = ?1"
                             : "UPDATE containers SET exchange_alg = ?2, exchange_bits = ?3 "
                               "WHERE id = ?1");
  if (!slot.bind(1, container).bind(2, alg).bind(3, static_cast<std::int64_t>(bits)).run())
    return store_status::failed;
  // Must be read before the insert below, which would replace the count with its own. Returning
  // here also keeps a key from being stored for a container that does not exist.
  if (sqlite3_changes(db_.handle()) == 0) return store_status::not_found;
  sqlite_statement put(db_, "INSERT OR REPLACE INTO key_pairs VALUES (?1, ?2, ?3)");
  if (!put.bind(1, container).bind(2, sign ? 1 : 0).bind(3, private_der).run())
    return store_status::failed;
  return tx.commit() ? store_status::ok : store_status::failed;
}

store_status token_store::certificate(std::uint16_t container, bool sign,
                                      std::vector<std::uint8_t>& out) {
  sqlite_statement get(db_, "SELECT data FROM certificates WHERE container = ?1 AND sign = ?2");
  get.bind(1, container).bind(2, sign ? 1 : 0);
  if (!get.next_row()) return get.failed() ? store_status::failed : store_status::not_found;
  out = get.blob(0);
  return store_status::ok;
}

store_status token_store::put_certificate(std::uint16_t container, bool sign,
                                          std::span<const std::uint8_t> data) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  sqlite_statement put(db_, "INSERT OR REPLACE INTO certificates VALUES (?1, ?2, ?3)");
  if (!put.bind(1, container).bind(2, sign ? 1 : 0).bind(3, data).run())
    return store_status::failed;
  return tx.commit() ? store_status::ok : store_status::failed;
}

// Removing from an empty slot gives not_found and leaves before the commit, as nothing was
// changed.
store_status token_store::delete_certificate(std::uint16_t container, bool sign) {
  sqlite_transaction tx(db_);
  if (!tx.active()) return store_status::failed;
  sqlite_statement remove(db_, "DELETE FROM certificates WHERE container = ?1 AND sign = ?2");
  if (!remove.bind(1, container).bind(2, sign ? 1 : 0).run()) return store_status::failed;
  if (sqlite3_changes(db_.handle()) == 0) return store_status::not_found;
  return tx.commit() ? store_status::ok : store_status::failed;
}

}  // namespace zq5::vtoken

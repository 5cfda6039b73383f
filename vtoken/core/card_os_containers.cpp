// SPDX-License-Identifier: Apache-2.0
// Container commands: create, open, close, list, delete and describe. Every one names the
// application by its 2-byte identifier first; creating and deleting need the user PIN.
#include <optional>

#include "core/card_os.h"
#include "core/command_data.h"
#include "core/name_page.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

// Turns container command APDUs into token_store calls and maps each store result to a status
// word. Create, open, delete and describe take a 2-byte application identifier followed by a
// container name, which split() checks and separates; close takes two identifiers and listing
// takes the application's alone. Create and open answer the container's 2-byte identifier, which
// close then expects. Nothing is held per open container; the state kept between commands here is
// cursor_, which carries a listing from page to page.
constexpr std::size_t k_max_container_name = 64;
constexpr std::size_t k_info_size = 11;

// Accepts 1 to 64 bytes of any value except zero; no character set or encoding is checked.
bool valid_container_name(std::span<const std::uint8_t> name) {
  return !name.empty() && name.size() <= k_max_container_name &&
         std::find(name.begin(), name.end(), std::uint8_t{0}) == name.end();
}

// The application identifier, then a name: both present, or nothing.
struct app_and_name {
  std::uint16_t app = 0;
  std::string name;
};
std::optional<app_and_name> split(std::span<const std::uint8_t> data) {
  // The size test has to come first, since subspan(2) needs at least two bytes. Three is the
  // minimum: two for the identifier and one for the name. For example, 00 05 41 42 gives
  // application 5 and name "AB".
  if (data.size() < 3 || !valid_container_name(data.subspan(2))) return std::nullopt;
  return app_and_name{get_be16(data), std::string(data.begin() + 2, data.end())};
}

}  // namespace

// A malformed name answers wrong_data here, while open, delete and describe report it as not
// found. The application is looked up before its PIN state, so an unknown identifier is never
// answered as a missing PIN.
card_os::response card_os::create_container(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() < 3) return status(sw::wrong_length);
  const std::optional<app_and_name> named = split(c.data);
  if (!named) return status(sw::wrong_data);
  if (!store_.application(named->app)) return status(sw::application_not_found);
  if (!pin_verified(named->app, pin_type::user)) return status(sw::security_not_satisfied);
  container_record record;
  record.app = named->app;
  record.name = named->name;
  switch (store_.create_container(record, hardware_.max_containers_per_application)) {
    case store_status::ok: {
      std::vector<std::uint8_t> answer;
      // The store fills in record.id during creation, so it is read only after an ok result.
      append_be16(answer, record.id);
      return {std::move(answer), sw::ok};
    }
    case store_status::exists:
      return status(sw::application_exists);
    case store_status::full:
      return status(sw::not_enough_memory);
    default:
      return status(sw::memory_failure);
  }
}

card_os::response card_os::open_container(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() < 3) return status(sw::wrong_length);
  // This test comes before split(), so the reserved application's names skip the name rules and
  // the store lookup below.
  if (get_be16(c.data) == k_reserved_application) return open_reserved_container(c);
  const std::optional<app_and_name> named = split(c.data);
  if (!named) return status(sw::application_not_found);
  // No separate application check: an unknown application and an unknown container get the same
  // answer. No PIN is needed to open.
  const std::optional<container_record> found = store_.container_named(named->app, named->name);
  if (!found) return status(sw::application_not_found);
  std::vector<std::uint8_t> answer;
  append_be16(answer, found->id);
  return {std::move(answer), sw::ok};
}

// Only confirms that the pair of identifiers exists; no state changes, so closing twice succeeds
// both times.
card_os::response card_os::close_container(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != 4 || c.has_le) return status(sw::wrong_length);
  if (!store_.container(get_be16(c.data), get_be16(c.data.subspan(2))))
    return status(sw::application_not_found);
  return status(sw::ok);
}

card_os::response card_os::enum_containers(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != 2) return status(sw::wrong_length);
  const std::uint16_t app = get_be16(c.data);
  if (!store_.application(app)) return status(sw::application_not_found);
  // A page of another application's list does not continue this one.
  const std::uint16_t after = cursor_.active && cursor_.app == app ? cursor_.after_id : 0;
  const std::size_t limit = list_limit(c);
  // A configured page size of 0 counts as 1, so a listing can still advance.
  const std::size_t page = std::max<std::size_t>(hardware_.list_page_names, 1);
  std::vector<std::uint16_t> ids;
  // Asks for one name beyond the page to learn whether more follow: with the default of 16, up to
  // 17 are fetched.
  const auto names = store_.container_names(app, after, page + 1, &ids);
  if (!names) return status(sw::memory_failure);

  name_page p = page_of_names(*names, page, limit);
  if (p.complete) {
    cursor_ = {};
    return {std::move(p.answer), sw::ok};
  }
  // This return also protects ids[p.taken - 1] below, which would index out of range with nothing
  // taken.
  if (p.taken == 0) return status(sw::wrong_length);  // not even one name fits the answer
  // Resumes after the last name actually answered, not the last one fetched: if 17 were fetched
  // and 10 fitted, ids[9] is kept.
  cursor_ = {true, c.ins, c.p1p2(), ids[p.taken - 1], {}, app};
  return {std::move(p.answer), sw::more_entries};
}

card_os::response card_os::delete_container(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() < 3 || c.has_le) return status(sw::wrong_length);
  const std::optional<app_and_name> named = split(c.data);
  if (!named) return status(sw::application_not_found);
  if (!store_.application(named->app)) return status(sw::application_not_found);
  if (!pin_verified(named->app, pin_type::user)) return status(sw::security_not_satisfied);
  switch (store_.delete_container(named->app, named->name)) {
    case store_status::ok:
      return status(sw::ok);
    case store_status::not_found:
      return status(sw::application_not_found);
    default:
      return status(sw::memory_failure);
  }
}

card_os::response card_os::get_container_info(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() < 3) return status(sw::wrong_length);
  const std::optional<app_and_name> named = split(c.data);
  if (!named) return status(sw::application_not_found);
  const std::optional<container_record> found = store_.container_named(named->app, named->name);
  if (!found) return status(sw::application_not_found);
  std::vector<std::uint8_t> scratch;
  // The certificate bytes go unused; only the status matters. An empty slot is a normal result,
  // reported as 0 below, while a failed read aborts the command.
  const store_status sign_cert = store_.certificate(found->id, true, scratch);
  const store_status exchange_cert = store_.certificate(found->id, false, scratch);
  if (sign_cert == store_status::failed || exchange_cert == store_status::failed)
    return status(sw::memory_failure);
  // Type (the algorithm of the key pairs held: the signing pair's, else the exchange pair's),
  // the two key lengths in bits, and whether each certificate slot is filled.
  std::vector<std::uint8_t> answer;
  // Layout of the 11 bytes: type at 0, signing bits at 1 to 4, exchange bits at 5 to 8,
  // certificate flags at 9 and 10. A 256-bit signing pair puts 00 00 01 00 at offset 1.
  answer.reserve(k_info_size);
  answer.push_back(found->sign_alg != 0 ? found->sign_alg : found->exchange_alg);
  append_be32(answer, found->sign_bits);
  append_be32(answer, found->exchange_bits);
  answer.push_back(sign_cert == store_status::ok ? 1 : 0);
  answer.push_back(exchange_cert == store_status::ok ? 1 : 0);
  return {std::move(answer), sw::ok};
}

}  // namespace zq5::vtoken

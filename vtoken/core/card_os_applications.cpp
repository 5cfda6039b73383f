// SPDX-License-Identifier: Apache-2.0
// Application commands: create, list, delete, open and close.
#include <optional>

#include "core/card_os.h"
#include "core/command_data.h"
#include "core/name_page.h"
#include "core/pin_crypto.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

// The application record: name (32), administrator PIN (16), its tries (4, big-endian), user
// PIN (16), its tries (4), create-file rights (4, low byte first), 4 reserved bytes; the
// extended record adds four bytes of the token's own.
constexpr std::size_t k_record_size = 80;
constexpr std::size_t k_extended_record_size = 84;
constexpr std::size_t k_open_answer_size = 10;

// A PIN field and its retry count as a stored PIN; nullopt when either is not acceptable: an
// empty PIN, or a count a status word 63Cx cannot report (0 or above 15).
std::optional<pin_record> pin_from_record(std::span<const std::uint8_t> field,
                                          std::span<const std::uint8_t> tries) {
  const std::string pin = field_text(field);
  const std::uint32_t count = get_be32(tries);
  if (pin.empty() || count == 0 || count > 15) return std::nullopt;
  const std::optional<pin_key> key = derive_pin_key(pin);
  if (!key) return std::nullopt;
  pin_record p;
  p.key = *key;
  p.max_tries = static_cast<std::uint8_t>(count);
  p.tries_left = p.max_tries;
  p.is_default = true;
  return p;
}

}  // namespace

card_os::response card_os::create_application(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if ((c.data.size() != k_record_size && c.data.size() != k_extended_record_size) || c.has_le)
    return status(sw::wrong_length);
  const bool extended = c.data.size() == k_extended_record_size;
  // The extended form is the provisioning one: only an authenticated host may use it.
  if (extended && !device_authenticated_) return status(sw::security_not_satisfied);

  const std::span<const std::uint8_t> d = c.data;
  application_record record;
  record.name = field_text(d.first(32));
  const std::optional<pin_record> admin = pin_from_record(d.subspan(32, 16), d.subspan(48, 4));
  const std::optional<pin_record> user = pin_from_record(d.subspan(52, 16), d.subspan(68, 4));
  record.create_file_rights = get_le32(d.subspan(72, 4));
  if (record.name.empty() || !admin || !user || !valid_rights(record.create_file_rights))
    return status(sw::wrong_data);
  record.admin = *admin;
  record.user = *user;
  if (extended) record.extension.assign(d.begin() + 80, d.end());

  switch (store_.create_application(record, hardware_.max_applications)) {
    case store_status::ok:
      verified_.erase(record.id);
      return status(sw::ok);
    case store_status::exists:
      return status(sw::application_exists);
    case store_status::full:
      return status(sw::not_enough_memory);
    default:
      return status(sw::memory_failure);
  }
}

card_os::response card_os::enum_applications(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (!c.data.empty()) return status(sw::wrong_length);
  const std::size_t limit = list_limit(c);
  const std::size_t page = std::max<std::size_t>(hardware_.list_page_names, 1);
  std::vector<std::uint16_t> ids;
  // One more than a page: whether anything follows decides the status word.
  const auto names = store_.application_names(cursor_.after_id, page + 1, &ids);
  if (!names) return status(sw::memory_failure);

  name_page p = page_of_names(*names, page, limit);
  if (p.complete) {
    cursor_ = {};
    return {std::move(p.answer), sw::ok};
  }
  if (p.taken == 0) return status(sw::wrong_length);  // not even one name fits the answer
  cursor_ = {true, c.ins, c.p1p2(), ids[p.taken - 1], {}};
  return {std::move(p.answer), sw::more_entries};
}

card_os::response card_os::delete_application(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.empty() || c.has_le) return status(sw::wrong_length);
  if (!device_authenticated_) return status(sw::security_not_satisfied);
  if (!valid_name(c.data)) return status(sw::application_not_found);
  const std::optional<application_record> app =
      store_.application_named(std::string(c.data.begin(), c.data.end()));
  if (!app) return status(sw::application_not_found);
  switch (store_.delete_application(app->id)) {
    case store_status::ok:
      verified_.erase(app->id);
      return status(sw::ok);
    case store_status::not_found:
      return status(sw::application_not_found);
    default:
      return status(sw::memory_failure);
  }
}

card_os::response card_os::open_application(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.empty()) return status(sw::wrong_length);
  if (std::equal(c.data.begin(), c.data.end(), k_reserved_name.begin(), k_reserved_name.end()))
    return open_reserved_application();
  if (!valid_name(c.data)) return status(sw::application_not_found);
  const std::optional<application_record> app =
      store_.application_named(std::string(c.data.begin(), c.data.end()));
  if (!app) return status(sw::application_not_found);
  // Bytes 0 to 3: the create-file rights, low byte first; 4 to 7 reserved; 8 and 9: the
  // identifier every later command of the application carries.
  std::vector<std::uint8_t> answer;
  answer.reserve(k_open_answer_size);
  append_le32(answer, app->create_file_rights);
  answer.insert(answer.end(), 4, 0);
  append_be16(answer, app->id);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::close_application(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != 2 || c.has_le) return status(sw::wrong_length);
  // The security state belongs to the application, not to a handle of it: closing one of
  // several handles leaves it; "ClearSecureState" ends it.
  if (!store_.application(get_be16(c.data))) return status(sw::application_not_found);
  return status(sw::ok);
}

}  // namespace zq5::vtoken

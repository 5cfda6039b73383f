// SPDX-License-Identifier: Apache-2.0
// File commands: create, delete, list, describe, read and write. Files have the size given at
// creation (at most 65535 bytes); reads and writes are gated by the file's access rights
// against the application's security state.
#include <optional>

#include "core/card_os.h"
#include "core/command_data.h"
#include "core/name_page.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

// File record: name (32, zero-padded), size (4, big-endian), read and write rights (4 each,
// low byte first).
constexpr std::size_t k_file_record_size = 44;
constexpr std::uint32_t k_max_file_size = 65535;

std::string name_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

card_os::response card_os::create_file(const command_apdu& c) {
  if (c.data.size() != k_file_record_size || c.has_le) return status(sw::wrong_length);
  const std::optional<application_record> app = store_.application(c.p1p2());
  if (!app) return status(sw::application_not_found);
  file_record record;
  record.name = field_text(c.data.first(32));
  record.size = get_be32(c.data.subspan(32, 4));
  record.read_rights = get_le32(c.data.subspan(36, 4));
  record.write_rights = get_le32(c.data.subspan(40, 4));
  if (record.name.empty() || record.size > k_max_file_size || !valid_rights(record.read_rights) ||
      !valid_rights(record.write_rights))
    return status(sw::wrong_data);
  if (!allowed(app->id, app->create_file_rights)) return status(sw::security_not_satisfied);
  if (store_.file(app->id, record.name)) return status(sw::file_exists);
  const std::optional<std::uint64_t> used = store_.used_space();
  if (!used) return status(sw::memory_failure);
  if (*used + record.size > store_.content().fs_capacity ||
      store_.file_count(app->id) >= hardware_.max_files_per_application)
    return status(sw::not_enough_memory);
  switch (store_.create_file(app->id, record)) {
    case store_status::ok:
      return status(sw::ok);
    case store_status::exists:
      return status(sw::file_exists);
    default:
      return status(sw::memory_failure);
  }
}

card_os::response card_os::delete_file(const command_apdu& c) {
  if (c.data.empty() || c.has_le) return status(sw::wrong_length);
  const std::optional<application_record> app = store_.application(c.p1p2());
  if (!app) return status(sw::application_not_found);
  if (!valid_name(c.data)) return status(sw::file_not_found);
  const std::optional<file_record> file = store_.file(app->id, name_of(c.data));
  if (!file) return status(sw::file_not_found);
  // Removing a file is a write to it.
  if (!allowed(app->id, file->write_rights)) return status(sw::security_not_satisfied);
  switch (store_.delete_file(app->id, file->name)) {
    case store_status::ok:
      return status(sw::ok);
    case store_status::not_found:
      return status(sw::file_not_found);
    default:
      return status(sw::memory_failure);
  }
}

card_os::response card_os::enum_files(const command_apdu& c) {
  if (!c.data.empty()) return status(sw::wrong_length);
  const std::optional<application_record> app = store_.application(c.p1p2());
  if (!app) return status(sw::application_not_found);
  const std::size_t limit = list_limit(c);
  const std::size_t page = std::max<std::size_t>(hardware_.list_page_names, 1);
  const auto names = store_.file_names(app->id, cursor_.after_name, page + 1);
  if (!names) return status(sw::memory_failure);

  name_page p = page_of_names(*names, page, limit);
  if (p.complete) {
    cursor_ = {};
    return {std::move(p.answer), sw::ok};
  }
  if (p.taken == 0) return status(sw::wrong_length);  // not even one name fits the answer
  cursor_ = {true, c.ins, c.p1p2(), 0, (*names)[p.taken - 1]};
  return {std::move(p.answer), sw::more_entries};
}

card_os::response card_os::get_file_info(const command_apdu& c) {
  if (c.data.empty()) return status(sw::wrong_length);
  const std::optional<application_record> app = store_.application(c.p1p2());
  if (!app) return status(sw::application_not_found);
  if (!valid_name(c.data)) return status(sw::file_not_found);
  const std::optional<file_record> file = store_.file(app->id, name_of(c.data));
  if (!file) return status(sw::file_not_found);
  std::vector<std::uint8_t> answer;
  append_be32(answer, file->size);
  append_le32(answer, file->read_rights);
  append_le32(answer, file->write_rights);
  return {std::move(answer), sw::ok};
}

// Data: application (2), offset (2), length (2), name length (2), name. The answer stops at the
// end of the file: shorter than asked there, empty at the end itself.
card_os::response card_os::read_file(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  const std::span<const std::uint8_t> d = c.data;
  if (d.size() < 8 || d.size() != 8u + get_be16(d.subspan(6, 2))) return status(sw::wrong_length);
  const std::uint16_t offset = get_be16(d.subspan(2, 2));
  const std::uint16_t length = get_be16(d.subspan(4, 2));
  // Le asks for the length the data names; a length of 0 goes out as an Le field of 0.
  const std::uint32_t asked = length == 0 ? (c.extended ? 65536u : 256u) : length;
  if (length > max_answer() || c.ne != asked) return status(sw::wrong_length);
  const std::optional<application_record> app = store_.application(get_be16(d));
  if (!app) return status(sw::application_not_found);
  const std::span<const std::uint8_t> name = d.subspan(8);
  if (!valid_name(name)) return status(sw::file_not_found);
  const std::optional<file_record> file = store_.file(app->id, name_of(name));
  if (!file) return status(sw::file_not_found);
  if (!allowed(app->id, file->read_rights)) return status(sw::security_not_satisfied);
  if (offset > file->size) return status(sw::offset_outside);
  std::vector<std::uint8_t> answer(std::min<std::size_t>(length, file->size - offset));
  if (!store_.read_file(app->id, file->name, offset, answer)) return status(sw::memory_failure);
  return {std::move(answer), sw::ok};
}

// Data: application (2), offset (2), name length (2), name, data length (2), data. A write
// stays inside the file's size.
card_os::response card_os::write_file(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.has_le) return status(sw::wrong_length);
  const std::span<const std::uint8_t> d = c.data;
  if (d.size() < 6) return status(sw::wrong_length);
  const std::size_t name_length = get_be16(d.subspan(4, 2));
  if (d.size() < 8 + name_length ||
      d.size() != 8 + name_length + get_be16(d.subspan(6 + name_length, 2)))
    return status(sw::wrong_length);
  const std::uint16_t offset = get_be16(d.subspan(2, 2));
  const std::span<const std::uint8_t> name = d.subspan(6, name_length);
  const std::span<const std::uint8_t> bytes = d.subspan(8 + name_length);
  const std::optional<application_record> app = store_.application(get_be16(d));
  if (!app) return status(sw::application_not_found);
  if (!valid_name(name)) return status(sw::file_not_found);
  const std::optional<file_record> file = store_.file(app->id, name_of(name));
  if (!file) return status(sw::file_not_found);
  if (!allowed(app->id, file->write_rights)) return status(sw::security_not_satisfied);
  if (offset > file->size) return status(sw::offset_outside);
  if (bytes.size() > file->size - offset) return status(sw::not_enough_memory);
  if (!store_.write_file(app->id, file->name, offset, bytes)) return status(sw::memory_failure);
  return status(sw::ok);
}

}  // namespace zq5::vtoken

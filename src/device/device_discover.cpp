// SPDX-License-Identifier: Apache-2.0
#include "device/device_discover.h"

#include <algorithm>

namespace zq5::device {
namespace {

std::string_view skip_blanks(std::string_view field) {
  while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
  return field;
}

}  // namespace

// A false result leaves out unchanged. For example, ",A,,B" gives the fields "A" and "B".
bool split_filter(std::string_view filter, filter_fields& out) {
  filter = filter.substr(0, 1023);
  std::vector<std::string_view> fields;
  // Splitting stops after the third field; text behind it is ignored.
  while (fields.size() < 3) {
    while (!filter.empty() && filter.front() == ',') filter.remove_prefix(1);
    if (filter.empty()) break;
    // Without a further comma find returns npos, which min turns into the rest of the text.
    const std::size_t end = std::min(filter.find(','), filter.size());
    fields.push_back(filter.substr(0, end));
    filter.remove_prefix(end);
  }
  if (fields.size() < 2) return false;
  // Two fields keep their blanks: "A, B" gives " B", while "A, B, C" gives "B" and "C".
  if (fields.size() == 3) {
    for (auto& field : fields) field = skip_blanks(field);
  }
  out.cdrom.assign(fields[0].substr(0, 63));
  out.event.assign(fields[1].substr(0, 63));
  out.hid.assign(fields.size() == 3 ? fields[2].substr(0, 63) : std::string_view());
  return true;
}

}  // namespace zq5::device

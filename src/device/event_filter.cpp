// SPDX-License-Identifier: Apache-2.0
#include "device/event_filter.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "device/device_discover.h"

namespace zq5::device {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

// The alternatives are tried in order; the first empty one ends the search.
bool contains_alternative(std::string_view text, std::string_view alternatives) {
  while (!alternatives.empty()) {
    const std::size_t end = std::min(alternatives.find('|'), alternatives.size());
    const std::string_view one = alternatives.substr(0, end);
    if (one.empty()) return false;
    if (contains(text, one)) return true;
    alternatives.remove_prefix(std::min(end + 1, alternatives.size()));
  }
  return false;
}

}  // namespace

bool wakes_waiter(const platform::device_notification& notification, std::string_view filter) {
  if (notification.interface_text.empty()) return true;
  filter_fields fields;
  // Without a CD-ROM and an event field discovery lists nothing, so no arrival matters.
  if (!split_filter(filter.substr(0, 255), fields)) {
    return notification.change == platform::device_change::removal;
  }
  if (fields.event == "*" || fields.hid == "*") return true;
  std::string text = notification.interface_text;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return contains(text, fields.cdrom) || contains(text, fields.event) ||
         contains_alternative(text, fields.event) || contains_alternative(text, fields.hid);
}

}  // namespace zq5::device

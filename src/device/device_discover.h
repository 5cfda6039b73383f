// SPDX-License-Identifier: Apache-2.0
// Discovery: the filter fields and the discoverer of each channel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zq5::device {

// At most this many device paths are collected by one discovery.
inline constexpr std::size_t k_max_paths = 32;
// Paths are kept in 256-byte fields; a longer path cannot be carried and is skipped.
inline constexpr std::size_t k_max_path_length = 255;

struct filter_fields {
  std::string cdrom;  // substring of CD-ROM (and I/O service) interface paths
  std::string event;  // substring for device events
  std::string hid;    // substrings of HID paths, alternatives separated by '|'; empty: no HID
};

// Splits the device filter at commas as a tokenizer does (empty fields are skipped), each field
// cut at 63 characters. false when there is no first or no second field. With three fields,
// leading blanks and tabs are dropped from each.
bool split_filter(std::string_view filter, filter_fields& out);

class device_discover {
 public:
  virtual ~device_discover() = default;
  // Appends the paths it finds to `paths`, up to k_max_paths in all; returns how many it added.
  virtual std::size_t discover(std::string_view filter_field, std::vector<std::string>& paths) = 0;
};

// CD-ROM-class interfaces whose lower-cased interface text contains the filter field.
class windevice_discover : public device_discover {
 public:
  std::size_t discover(std::string_view filter_field, std::vector<std::string>& paths) override;
};

// The part of a device path that discovery matched against the filter (without the locator).
std::string_view interface_text_of(std::string_view device_path);

}  // namespace zq5::device

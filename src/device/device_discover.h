// SPDX-License-Identifier: Apache-2.0
// Discovery: the filter fields and the interface every channel's discoverer implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

class device_base;

// One channel's discovery: it finds the device paths of its channel that the filter selects and
// makes the device objects for them. The device manager holds a list of these; a new channel is
// a new discoverer in that list, nothing else.
class device_discover {
 public:
  virtual ~device_discover() = default;
  // Appends the paths it finds to `paths`, up to k_max_paths in all; returns how many it added.
  virtual std::size_t discover(const filter_fields& filter, std::vector<std::string>& paths) = 0;
  // An unopened device object for a path this discoverer found.
  virtual std::unique_ptr<device_base> make_device(std::string_view path) = 0;
  // Whether a path given with an already open handle (EXF_AddConnectedDev) is this channel's.
  virtual bool takes_connected(std::string_view path) const = 0;
  // A device object over that handle; nullptr when the handle is not this channel's.
  virtual std::unique_ptr<device_base> adopt_connected(std::string_view path,
                                                       std::intptr_t handle) = 0;
};

}  // namespace zq5::device

// SPDX-License-Identifier: Apache-2.0
// The process-wide device manager: one device object per device path, kept across calls and
// marked new, present or removed by every refresh. It knows channels only through its list of
// discoverers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_base.h"
#include "device/device_discover.h"

namespace zq5::device {

class device_manager {
 public:
  explicit device_manager(std::vector<std::unique_ptr<device_discover>> discoverers);

  // refresh and prune; the number of device objects listed then, which it remembers. That is
  // what a caller can walk: a path found twice has one object, and an adopted device that
  // discovery cannot find is still listed.
  std::size_t count(std::string_view filter);
  // Paths of every channel the filter selects, in the discoverers' order, at most k_max_paths;
  // marks known objects present or removed and makes objects for new paths. Returns the number
  // of paths found.
  std::size_t refresh(std::uint32_t* removed, std::uint32_t* added, std::string_view filter);
  // Destroys every device object in state removed.
  void prune();
  // A device object for a path and a handle the caller opened, made by the first discoverer that
  // takes the path; it joins the list in state constructed, without a refresh. Such an adopted
  // device is never marked removed by a refresh (discovery cannot find what the caller opened);
  // it leaves when an exchange finds it gone or when it is removed.
  device_base* add_connected(std::string_view path, std::intptr_t handle);
  // Appends a device object made elsewhere (in-process tests).
  device_base* adopt(std::unique_ptr<device_base> device);
  // Unlinks and destroys it; false when it is not in the list.
  bool remove(device_base* device);

  bool contains(const device_base* device) const;
  std::size_t size() const { return devices_.size(); }
  device_base* at(std::size_t index) const {
    return index < devices_.size() ? devices_[index].get() : nullptr;
  }
  // Position of the device in the list, or size() when absent.
  std::size_t index_of(const device_base* device) const;
  // The number the last count() listed; none before the first count.
  std::optional<std::size_t> last_count() const { return last_count_; }
  void destroy_all() {
    devices_.clear();
    last_count_.reset();
  }

 private:
  std::vector<std::unique_ptr<device_base>> devices_;
  std::vector<std::unique_ptr<device_discover>> discoverers_;
  std::optional<std::size_t> last_count_;
};

device_manager& manager();

}  // namespace zq5::device

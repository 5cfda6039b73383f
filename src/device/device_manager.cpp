// SPDX-License-Identifier: Apache-2.0
#include "device/device_manager.h"

#include <algorithm>

#include "device/device_winscsi.h"
#include "platform/scsi_channel.h"

namespace zq5::device {

std::size_t device_manager::discover(std::string_view filter, std::vector<std::string>& paths) {
  filter_fields fields;
  if (!split_filter(filter, fields)) return 0;
  std::size_t found = 0;
  // HID discovery runs only for a non-empty third field; this build has no HID channel yet, so
  // such a filter finds no HID paths.
  if (!fields.cdrom.empty()) found += cdrom_discoverer_.discover(fields.cdrom, paths);
  return found;
}

std::size_t device_manager::count(std::string_view filter) {
  std::uint32_t removed = 0;
  std::uint32_t added = 0;
  last_count_ = refresh(&removed, &added, filter);
  return last_count_;
}

std::size_t device_manager::refresh(std::uint32_t* removed, std::uint32_t* added,
                                    std::string_view filter) {
  filter_.assign(filter.substr(0, 255));
  std::vector<std::string> paths;
  const std::size_t n = discover(filter_, paths);
  std::uint32_t gone = 0;
  for (auto& device : devices_) {
    if (std::find(paths.begin(), paths.end(), device->path()) != paths.end()) {
      device->set_state(state_present);
    } else {
      device->set_state(state_removed);
      ++gone;
    }
  }
  std::uint32_t fresh = 0;
  for (const std::string& path : paths) {
    const bool known = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const auto& d) { return d->path() == path; });
    if (known) continue;
    devices_.push_back(make_device(path));
    devices_.back()->set_state(state_new);
    ++fresh;
  }
  if (removed != nullptr) *removed = gone;
  if (added != nullptr) *added = fresh;
  return n;
}

std::unique_ptr<device_base> device_manager::make_device(std::string_view path) {
  // Every path found so far comes from the CD-ROM-class discoverer.
  return std::make_unique<device_winscsi>(path);
}

void device_manager::prune() {
  std::erase_if(devices_, [](const auto& d) { return d->state() == state_removed; });
}

device_base* device_manager::add_connected(std::string_view path, std::intptr_t handle) {
  if (path.find("usbstor") == std::string_view::npos) {
    // Any other path names a HID token, a channel this build does not carry yet.
    return nullptr;
  }
  auto channel = platform::adopt_scsi_channel(path, handle);
  if (!channel) return nullptr;
  return adopt(std::make_unique<device_winscsi>(path, std::move(channel)));
}

device_base* device_manager::adopt(std::unique_ptr<device_base> device) {
  devices_.push_back(std::move(device));
  return devices_.back().get();
}

bool device_manager::remove(device_base* device) {
  const std::size_t index = index_of(device);
  if (index == devices_.size()) return false;
  devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool device_manager::contains(const device_base* device) const {
  return device != nullptr && index_of(device) != devices_.size();
}

std::size_t device_manager::index_of(const device_base* device) const {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].get() == device) return i;
  }
  return devices_.size();
}

device_manager& manager() {
  static device_manager instance;
  return instance;
}

}  // namespace zq5::device

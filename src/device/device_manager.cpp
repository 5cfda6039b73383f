// SPDX-License-Identifier: Apache-2.0
#include "device/device_manager.h"

#include <algorithm>

#include "device/channels.h"

namespace zq5::device {

device_manager::device_manager(std::vector<std::unique_ptr<device_discover>> discoverers)
    : discoverers_(std::move(discoverers)) {}

// Pruning comes before the size is taken, because refresh leaves vanished devices in the list.
// With two devices listed, one of them gone and one new path found, three are listed after refresh
// and two are counted.
std::size_t device_manager::count(std::string_view filter) {
  std::uint32_t removed = 0;
  std::uint32_t added = 0;
  refresh(&removed, &added, filter);
  prune();
  last_count_ = devices_.size();
  return *last_count_;
}

std::size_t device_manager::refresh(std::uint32_t* removed, std::uint32_t* added,
                                    std::string_view filter) {
  struct found_path {
    std::string path;
    device_discover* source;
  };
  std::vector<found_path> found;
  filter_fields fields;
  // A filter that does not split finds no paths, so the loop below marks every device that was not
  // adopted as removed.
  if (split_filter(filter.substr(0, 255), fields)) {
    std::vector<std::string> paths;
    for (const auto& discoverer : discoverers_) {
      // The discoverers append to one shared vector, so k_max_paths bounds them together; the size
      // before each call tells which paths are whose. Strings moved out below stay as entries and
      // still count towards that limit.
      const std::size_t before = paths.size();
      discoverer->discover(fields, paths);
      for (std::size_t i = before; i < paths.size(); ++i) {
        found.push_back({std::move(paths[i]), discoverer.get()});
      }
    }
  }
  auto is_found = [&](std::string_view path) {
    return std::any_of(found.begin(), found.end(),
                       [&](const found_path& f) { return f.path == path; });
  };
  std::uint32_t gone = 0;
  // Known devices are marked before new ones join the list; the other way round, a new device
  // would at once be marked present instead of new.
  for (auto& device : devices_) {
    if (is_found(device->path())) {
      device->set_state(state_present);
    } else if (!device->adopted()) {
      device->set_state(state_removed);
      // A device still unpruned from an earlier refresh is counted again.
      ++gone;
    }
  }
  std::uint32_t fresh = 0;
  for (const found_path& f : found) {
    // The search also covers objects added earlier in this loop, so a path found twice gets one
    // object: the result counts two paths, added counts one.
    const bool known = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const auto& d) { return d->path() == f.path; });
    if (known) continue;
    devices_.push_back(f.source->make_device(f.path));
    devices_.back()->set_state(state_new);
    ++fresh;
  }
  if (removed != nullptr) *removed = gone;
  if (added != nullptr) *added = fresh;
  return found.size();
}

void device_manager::prune() {
  // Adopted devices are destroyed too once something has set their state to removed.
  std::erase_if(devices_, [](const auto& d) { return d->state() == state_removed; });
}

device_base* device_manager::add_connected(std::string_view path, std::intptr_t handle) {
  for (const auto& discoverer : discoverers_) {
    if (!discoverer->takes_connected(path)) continue;
    std::unique_ptr<device_base> device = discoverer->adopt_connected(path, handle);
    // The first discoverer that takes the path decides; when it refuses the handle, no later one
    // is asked.
    if (!device) return nullptr;
    device->mark_adopted();
    return adopt(std::move(device));
  }
  return nullptr;
}

// The path is not compared with those listed. The list holds pointers, so its growth does not move
// the objects, and the returned pointer stays valid until the device is pruned, removed or cleared
// with the list.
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

// Compares addresses without following the argument, so a pointer to a destroyed device can be
// looked up.
std::size_t device_manager::index_of(const device_base* device) const {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].get() == device) return i;
  }
  return devices_.size();
}

device_manager& manager() {
  // Built on the first call, which also creates the discoverers; C++ makes this initialisation run
  // once even when threads race to it.
  static device_manager instance(built_in_discoverers());
  return instance;
}

}  // namespace zq5::device

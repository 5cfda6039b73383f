// SPDX-License-Identifier: Apache-2.0
#include "device/windevice_discover.h"

#include <algorithm>
#include <cctype>

#include "device/device_winscsi.h"
#include "platform/cdrom_discovery.h"
#include "platform/scsi_channel.h"

namespace zq5::device {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for the negative values a
// signed char would give for bytes above 0x7F.
std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::size_t windevice_discover::discover(const filter_fields& filter,
                                         std::vector<std::string>& paths) {
  // An empty string is found in every text, so without this return an empty field would match
  // every CD-ROM interface.
  if (filter.cdrom.empty()) return 0;
  std::size_t added = 0;
  for (const platform::cdrom_interface& found : platform::list_cdrom_interfaces()) {
    // The limit counts what the caller's vector already held as well as what is added here.
    if (paths.size() >= k_max_paths) break;
    // The filter is a case-sensitive substring of the lower-cased interface text; the locator
    // (a node or socket path) is not part of the match.
    const std::string text = to_lower(found.interface_text);
    if (text.find(filter.cdrom) == std::string::npos) continue;
    // The path is built from the lowered text, while the locator goes in as it was found.
    std::string path = platform::make_device_path(text, found.locator);
    // A path that is too long is skipped rather than cut, and the search goes on with the next
    // interface.
    if (path.size() > k_max_path_length) continue;
    paths.push_back(std::move(path));
    ++added;
  }
  // Counts this call's additions only, so it can be less than paths.size().
  return added;
}

std::unique_ptr<device_base> windevice_discover::make_device(std::string_view path) {
  // Only the path is handed over here; the channel is reached later, through the device's open().
  return std::make_unique<device_winscsi>(path);
}

bool windevice_discover::takes_connected(std::string_view path) const {
  return path.find("usbstor") != std::string_view::npos;
}

std::unique_ptr<device_base> windevice_discover::adopt_connected(std::string_view path,
                                                                 std::intptr_t handle) {
  auto channel = platform::adopt_scsi_channel(path, handle);
  // Without this check a device would be built around a null channel and report itself as not
  // open. On success the new device becomes the channel's only owner.
  if (!channel) return nullptr;
  return std::make_unique<device_winscsi>(path, std::move(channel));
}

}  // namespace zq5::device

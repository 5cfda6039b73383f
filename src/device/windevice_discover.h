// SPDX-License-Identifier: Apache-2.0
// The mass-storage channel's discoverer: CD-ROM-class interfaces whose lower-cased interface text
// contains the first field of the device filter; each becomes a device_winscsi.
#pragma once

#include "device/device_discover.h"

namespace zq5::device {

class windevice_discover : public device_discover {
 public:
  std::size_t discover(const filter_fields& filter, std::vector<std::string>& paths) override;
  std::unique_ptr<device_base> make_device(std::string_view path) override;
  // Paths of mass-storage interfaces name the "usbstor" bus.
  bool takes_connected(std::string_view path) const override;
  std::unique_ptr<device_base> adopt_connected(std::string_view path,
                                               std::intptr_t handle) override;
};

}  // namespace zq5::device

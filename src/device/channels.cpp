// SPDX-License-Identifier: Apache-2.0
#include "device/channels.h"

#include "device/windevice_discover.h"

namespace zq5::device {

std::vector<std::unique_ptr<device_discover>> built_in_discoverers() {
  // HID tokens are listed before mass-storage ones once their channel exists.
  std::vector<std::unique_ptr<device_discover>> list;
  list.push_back(std::make_unique<windevice_discover>());
  return list;
}

}  // namespace zq5::device

// SPDX-License-Identifier: Apache-2.0
// Lists the CD-ROM-class interfaces present: SCSI generic devices of peripheral type 5 and the
// virtual tokens of the virtual token directory.
#pragma once

#include <string>
#include <vector>

namespace zq5::platform {

struct cdrom_interface {
  // Lower case, built like the interface path of the original platform:
  // "usbstor#cdrom&ven_<vendor>&prod_<product>#vid_<vid>&pid_<pid>" (spaces become '_';
  // no '#' inside a field). Device filters are matched against this text.
  std::string interface_text;
  // Where the device is: "/dev/sgN" or "vtoken:<socket path>" (case kept).
  std::string locator;
};

std::vector<cdrom_interface> list_cdrom_interfaces();

}  // namespace zq5::platform

// SPDX-License-Identifier: Apache-2.0
// The two sources of CD-ROM-class interfaces, each readable from any root so that tests can lay
// out a fake sysfs tree or token directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cdrom_discovery.h"

namespace zq5::platform {

// Longest vendor or product text kept in an interface text.
inline constexpr std::size_t k_max_field_chars = 64;

// "usbstor#cdrom&ven_<vendor>&prod_<product>#vid_<vid>&pid_<pid>", lower case; spaces and
// characters that would break the path ('#', control characters) become '_'.
std::string make_interface_text(std::string_view vendor, std::string_view product,
                                std::uint16_t vid, std::uint16_t pid);

// SCSI generic devices of peripheral type 5 under <sysfs_root>/class/scsi_generic, by sg number;
// locators are "/dev/sgN".
std::vector<cdrom_interface> list_scsi_generic_cdroms(const std::string& sysfs_root);

// Virtual tokens of the directory with a SCSI channel, by socket name; locators are
// "vtoken:<directory>/<name>.sock". Nothing is listed from a directory that is a symlink, is
// owned by someone other than the effective user or root, or that group or others can write.
// A token counts only when its socket and its info file (a regular file of at most 4 KiB) are
// owned by the effective user or root; neither is followed when a symlink. Never blocks: no
// token is connected to, and no FIFO or device node is opened.
std::vector<cdrom_interface> list_virtual_tokens(const std::string& directory);

}  // namespace zq5::platform

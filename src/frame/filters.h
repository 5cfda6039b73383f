// SPDX-License-Identifier: Apache-2.0
// The two process-wide enumeration filters. The device filter also names the call mutex.
#pragma once

#include <cstddef>

namespace zq5::frame {

// The vendor's USB vendor identifier, as it appears in the default device filter.
inline constexpr unsigned k_vendor_usb_id = 0x5a51;

inline constexpr std::size_t k_device_filter_size = 1024;
inline constexpr std::size_t k_oem_label_filter_size = 64;

// "q5,vid_5a51&,": field 1 matches CD-ROM interface paths, field 2 device events, field 3
// (empty: no HID discovery) HID paths.
extern char device_filter[k_device_filter_size];
// "*" lists every token; any other text lists tokens whose OEM label is empty or equal to it.
extern char oem_label_filter[k_oem_label_filter_size];

// Restores both filters to their initial values.
void reset_filters();

}  // namespace zq5::frame

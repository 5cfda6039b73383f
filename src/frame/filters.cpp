// SPDX-License-Identifier: Apache-2.0
#include "frame/filters.h"

#include <cstdio>
#include <cstring>

namespace zq5::frame {

// Holds both filter buffers, starting with the text reset_filters writes back: 0x5a51 printed
// through %04x gives "5a51".
char device_filter[k_device_filter_size] = "q5,vid_5a51&,";
char oem_label_filter[k_oem_label_filter_size] = "*";

void reset_filters() {
  (void)std::snprintf(device_filter, sizeof device_filter, "q5,vid_%04x&,", k_vendor_usb_id);
  (void)std::snprintf(oem_label_filter, sizeof oem_label_filter, "*");
}

}  // namespace zq5::frame

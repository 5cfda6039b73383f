// SPDX-License-Identifier: Apache-2.0
#include "device/event_filter.h"

#include <gtest/gtest.h>

namespace zq5::device {
namespace {

using platform::device_change;

constexpr const char* k_token_text = "usbstor#cdrom&ven_zelvar&prod_q5_token#vid_5a51&pid_0005";
constexpr const char* k_other_text = "usbstor#cdrom&ven_acme&prod_dvd#vid_1234&pid_0001";

struct wake_case {
  const char* filter;
  device_change change;
  const char* text;
  bool wakes;
};

// The initial filter has two fields: arrivals of tokens it lists must wake the waiter all the
// same. A notification that cannot name its device always wakes.
constexpr wake_case k_cases[] = {
    {"q5,vid_5a51&,", device_change::arrival, k_token_text, true},
    {"q5,vid_5a51&,", device_change::removal, k_token_text, true},
    {"q5,vid_5a51&,", device_change::arrival, k_other_text, false},
    {"q5,vid_5a51&,", device_change::arrival, "", true},
    {"q5,vid_5a51&,", device_change::removal, "", true},
    {"nomatch,vid_5a51&,", device_change::arrival, k_token_text, true},  // event field
    {"nomatch,nomatch,hid_x|vid_1234", device_change::arrival, k_other_text, true},
    {"nomatch,nomatch,|vid_1234", device_change::arrival, k_other_text, false},  // empty first
    {"nomatch,*,", device_change::arrival, k_other_text, true},
    {"nomatch,nomatch,*", device_change::arrival, k_other_text, true},
    {"Q5,VID", device_change::arrival, k_other_text, false},
    {"q5", device_change::arrival, k_token_text, false},  // discovery lists nothing
    {"q5", device_change::removal, k_token_text, true},
    {"ven_zelvar,x", device_change::arrival, "USBSTOR#CDROM&VEN_ZELVAR", true},  // case
};

TEST(event_filter, wakes_the_waiter_for_what_discovery_could_list) {
  for (const wake_case& c : k_cases) {
    EXPECT_EQ(wakes_waiter({c.change, c.text}, c.filter), c.wakes)
        << c.filter << " " << (c.change == device_change::arrival ? "arrival " : "removal ")
        << c.text;
  }
}

}  // namespace
}  // namespace zq5::device

// SPDX-License-Identifier: Apache-2.0
// Which device-change notifications wake a waiter of SKF_WaitForDevEvent, by the device filter:
// its CD-ROM field, its event field and the '|' alternatives of its event and HID fields are
// looked for in the lower-cased interface text; "*" as the event or HID field takes every one.
#pragma once

#include <string_view>

#include "platform/device_events.h"

namespace zq5::device {

// A notification without an interface text (a device that left, lost notifications) always
// wakes: only the refresh that follows can tell what changed. Fields the filter lacks are
// empty, so every token that discovery can list wakes the waiter when it arrives.
bool wakes_waiter(const platform::device_notification& notification, std::string_view filter);

}  // namespace zq5::device

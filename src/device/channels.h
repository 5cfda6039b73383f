// SPDX-License-Identifier: Apache-2.0
// The channels this build carries: the discoverers the device manager asks, in the order their
// paths are listed.
#pragma once

#include <memory>
#include <vector>

#include "device/device_discover.h"

namespace zq5::device {

std::vector<std::unique_ptr<device_discover>> built_in_discoverers();

}  // namespace zq5::device

// SPDX-License-Identifier: Apache-2.0
// Every setting of the library, read from the environment, each with its default.
#pragma once

#include <cstdint>
#include <string>

namespace zq5::platform {

// ZQ5_VTOKEN_DIR: where virtual tokens put their sockets (default /tmp/zq5-vtoken).
std::string vtoken_directory();
// ZQ5_REAL_DEVICES: 0 skips the scan of real SCSI devices in sysfs (default 1).
bool scan_real_devices();
// ZQ5_SCSI_TIMEOUT_MS: wait for a SCSI token when a command names no time-out (default 5000).
std::uint32_t scsi_default_timeout_ms();

}  // namespace zq5::platform

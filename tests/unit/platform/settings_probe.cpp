// SPDX-License-Identifier: Apache-2.0
// Prints the settings as the library sees them in this process, for the settings test to run as a
// setuid program.
#include <sys/auxv.h>

#include <cstdio>

#include "platform/settings.h"

int main() {
  std::printf("secure=%lu\ndir=%s\nreal=%d\ntimeout=%u\nnamespace=%s\n", ::getauxval(AT_SECURE),
              zq5::platform::vtoken_directory().c_str(), zq5::platform::scan_real_devices() ? 1 : 0,
              static_cast<unsigned>(zq5::platform::scsi_default_timeout_ms()),
              zq5::platform::lock_namespace().c_str());
  return 0;
}

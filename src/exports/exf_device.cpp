// SPDX-License-Identifier: Apache-2.0
// Vendor exports of the device manager and connection.
#include "frame/call_frame.h"
#include "skf/connection.h"
#include "zelvar_q5/exf.h"

using zq5::frame::call_frame;
using zq5::frame::guarded;

extern "C" {

ULONG ZQ5_API EXF_GetDeviceCount(DEVHANDLE* phDevs) {
  // A count, not a status: a failure counts no device.
  const ULONG count = guarded([&] {
    call_frame frame;
    return zq5::skf::get_device_count(phDevs);
  });
  return count == SAR_MEMORYERR || count == SAR_FAIL ? 0 : count;
}

ULONG ZQ5_API EXF_AddConnectedDev(LPSTR szPath, HANDLE hDevice, DEVHANDLE* phDev) {
  return guarded([&] {
    call_frame frame;
    return zq5::skf::add_connected_dev(szPath, hDevice, phDev);
  });
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// Vendor exports of the device manager and connection.
#include "frame/call_frame.h"
#include "skf/connection.h"
#include "skf/device_lock.h"
#include "zelvar_q5/exf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

ULONG ZQ5_API EXF_GetDeviceCount(DEVHANDLE* phDevs) {
  // A count, not a status: a failure (memory exhaustion) counts no device.
  ULONG count = 0;
  const ULONG status = framed_call([&] {
    count = skf::get_device_count(phDevs);
    return zq5::frame::result::success();
  });
  return status == SAR_OK ? count : 0;
}

ULONG ZQ5_API EXF_AddConnectedDev(LPSTR szPath, HANDLE hDevice, DEVHANDLE* phDev) {
  return framed_call([&] { return skf::add_connected_dev(szPath, hDevice, phDev); });
}

ULONG ZQ5_API EXF_GetLockHolder(ULONG* pulProcessId) {
  return zq5::frame::unframed_call([&] { return skf::last_lock_holder(pulProcessId); });
}

ULONG ZQ5_API EXF_ShareDevLock(DEVHANDLE hDev, ULONG* pulDescriptor) {
  return zq5::frame::unframed_call([&] { return skf::share_dev_lock(hDev, pulDescriptor); });
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// Exports of device management, access control and handles.
#include "frame/call_frame.h"
#include "skf/connection.h"
#include "skf/device_events.h"
#include "skf/device_info.h"
#include "skf/device_lock.h"
#include "skf/handle_close.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// Gives C callers the device entry points, each handing its arguments to one worker in skf and
// returning the worker's result as a status code. Most run in framed_call and so take turns on the
// call mutex. The two event calls and the two device lock calls use unframed_call instead, so they
// neither wait for that mutex nor hold it. The unnamed BOOL of SKF_EnumDev is ignored, so both of
// its values give the same list.
ULONG ZQ5_API SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
  return framed_call([&] { return skf::enum_dev(szNameList, pulSize); });
}

ULONG ZQ5_API SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  return framed_call([&] { return skf::connect_dev(szName, phDev); });
}

ULONG ZQ5_API SKF_DisConnectDev(DEVHANDLE hDev) {
  return framed_call([&] { return skf::disconnect_dev(hDev); });
}

// Stays outside the call mutex, since a wait holding it would keep every framed call out until an
// event came.
ULONG ZQ5_API SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  return zq5::frame::unframed_call(
      [&] { return skf::wait_for_dev_event(szDevName, pulDevNameLen, pulEvent); });
}

ULONG ZQ5_API SKF_CancelWaitForDevEvent() {
  return zq5::frame::unframed_call([] {
    // The worker's outcome is not looked at, so the caller gets success unless something is
    // thrown, which guarded turns into SAR_MEMORYERR or SAR_FAIL.
    skf::cancel_wait_for_dev_event();
    return zq5::frame::result::success();
  });
}

ULONG ZQ5_API SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  return framed_call([&] { return skf::get_dev_state(szDevName, pulDevState); });
}

ULONG ZQ5_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return framed_call([&] { return skf::set_label(hDev, szLabel); });
}

ULONG ZQ5_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  return framed_call([&] { return skf::get_dev_info(hDev, pDevInfo); });
}

ULONG ZQ5_API SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                           ULONG* pulDataLen) {
  return framed_call(
      [&] { return skf::transmit(hDev, pbCommand, ulCommandLen, pbData, pulDataLen); });
}

// Runs unframed so that time spent waiting, up to ulTimeOut, does not stall framed calls.
ULONG ZQ5_API SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return zq5::frame::unframed_call([&] { return skf::lock_dev(hDev, ulTimeOut); });
}

// Needs no call mutex, so a framed call in progress cannot delay the release.
ULONG ZQ5_API SKF_UnlockDev(DEVHANDLE hDev) {
  return zq5::frame::unframed_call([&] { return skf::unlock_dev(hDev); });
}

ULONG ZQ5_API SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return framed_call([&] { return skf::dev_auth(hDev, pbAuthData, ulLen); });
}

ULONG ZQ5_API SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return framed_call([&] { return skf::change_dev_auth_key(hDev, pbKeyValue, ulKeyLen); });
}

ULONG ZQ5_API SKF_CloseHandle(HANDLE hHandle) {
  return framed_call([&] { return skf::close_handle(hHandle); });
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// Exports of application management.
#include "frame/call_frame.h"
#include "skf/application.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// The arguments are passed on as the caller gave them; nothing is checked at this level. The work
// sits in a lambda so that the whole exchange with the token runs inside the call frame, and the
// frame's status is what the caller gets.
ULONG ZQ5_API SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                    DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                    DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                    HAPPLICATION* phApplication) {
  return framed_call([&] {
    // Each PIN is followed by its own retry count. The two pairs have the same types, so swapping
    // them would still compile.
    return skf::create_application(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                   dwUserPinRetryCount, dwCreateFileRights, phApplication);
  });
}

ULONG ZQ5_API SKF_CreateApplicationEx(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                      DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                      DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                      BYTE bExt1, BYTE bExt2, BYTE bExt3, BYTE bExt4,
                                      HAPPLICATION* phApplication) {
  return framed_call([&] {
    // The four extra bytes travel as one braced argument, bExt1 first; their order is the only
    // thing that tells them apart.
    return skf::create_application_ex(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                      dwUserPinRetryCount, dwCreateFileRights,
                                      {bExt1, bExt2, bExt3, bExt4}, phApplication);
  });
}

// Here szAppName is the buffer that receives the names, not a name to look up as in the
// neighbouring calls, and pulSize goes with it as the size.
ULONG ZQ5_API SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return framed_call([&] { return skf::enum_application(hDev, szAppName, pulSize); });
}

// Works from the device handle and a name, so the caller needs no open application handle.
ULONG ZQ5_API SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return framed_call([&] { return skf::delete_application(hDev, szAppName); });
}

// The handle stored in phApplication is the one the container exports take as hApplication and
// SKF_CloseApplication gives up.
ULONG ZQ5_API SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  return framed_call([&] { return skf::open_application(hDev, szAppName, phApplication); });
}

ULONG ZQ5_API SKF_CloseApplication(HAPPLICATION hApplication) {
  return framed_call([&] { return skf::close_application(hApplication); });
}

}  // extern "C"

/* SPDX-License-Identifier: Apache-2.0 */
/* The GM/T 0016-2012 smart-token functions that zelvar_q5 exports. */
#ifndef ZELVAR_Q5_SKF_H
#define ZELVAR_Q5_SKF_H

#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device management. */
ZQ5_EXPORT ULONG ZQ5_API SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
ZQ5_EXPORT ULONG ZQ5_API SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ZQ5_EXPORT ULONG ZQ5_API SKF_DisConnectDev(DEVHANDLE hDev);
/* Waits until tokens the device filter selects arrive (*pulEvent 1) or leave (2) and writes
 * their names, each followed by a zero byte, and a final zero byte. The tokens present at the
 * first wait are not reported. A buffer too small for the names gives SAR_BUFFER_TOO_SMALL
 * and the length needed, and the same event is delivered by the next call; a null szDevName
 * asks for the length. SAR_NOT_EVENTERR after SKF_CancelWaitForDevEvent; SAR_FAIL when device
 * notifications cannot be set up or another thread is already waiting. */
ZQ5_EXPORT ULONG ZQ5_API SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen,
                                             ULONG* pulEvent);
/* Ends a pending SKF_WaitForDevEvent of any thread; with none pending it does nothing. */
ZQ5_EXPORT ULONG ZQ5_API SKF_CancelWaitForDevEvent(void);
ZQ5_EXPORT ULONG ZQ5_API SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ZQ5_EXPORT ULONG ZQ5_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ZQ5_EXPORT ULONG ZQ5_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
/* Holds the token across calls and processes until SKF_UnlockDev (recursive per thread; the
 * hold ends when the process does). ulTimeOut in milliseconds, 0xFFFFFFFF without bound.
 * SAR_TIMEOUTERR when another holder kept it for the whole time-out, SAR_DEVICE_REMOVED when the
 * token is gone, SAR_NOTINITIALIZEERR when the machine-wide lock cannot be used safely.
 * Neither function waits for the calls of other threads. */
ZQ5_EXPORT ULONG ZQ5_API SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
/* Releases one hold that the calling thread took through this handle; SAR_FAIL when it holds
 * none. SKF_DisConnectDev releases the calling thread's remaining holds of the handle. */
ZQ5_EXPORT ULONG ZQ5_API SKF_UnlockDev(DEVHANDLE hDev);
ZQ5_EXPORT ULONG ZQ5_API SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                      BYTE* pbData, ULONG* pulDataLen);

/* Access control. */
ZQ5_EXPORT ULONG ZQ5_API SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);

/* Handles. */
ZQ5_EXPORT ULONG ZQ5_API SKF_CloseHandle(HANDLE hHandle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZELVAR_Q5_SKF_H */

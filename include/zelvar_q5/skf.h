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
ZQ5_EXPORT ULONG ZQ5_API SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ZQ5_EXPORT ULONG ZQ5_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ZQ5_EXPORT ULONG ZQ5_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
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

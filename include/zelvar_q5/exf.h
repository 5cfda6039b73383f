/* SPDX-License-Identifier: Apache-2.0 */
/* Vendor extensions of zelvar_q5. */
#ifndef ZELVAR_Q5_EXF_H
#define ZELVAR_Q5_EXF_H

#include "skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts the tokens; with an array, replaces every device handle by one new handle per token.
 * Returns a count, not a status code. The array carries no length: size it by a call without
 * an array first. The filling call writes at most as many handles as the last count of this
 * process reported, so a token that arrives in between gets no handle rather than a write past
 * the array's end; call both again to see it. */
ZQ5_EXPORT ULONG ZQ5_API EXF_GetDeviceCount(DEVHANDLE* phDevs);

/* Connects an already open device (on Linux the handle is a file descriptor cast to HANDLE).
 * The library works on a duplicate of the descriptor: the caller's descriptor stays the
 * caller's to use and close, whether the connection succeeds or not. */
ZQ5_EXPORT ULONG ZQ5_API EXF_AddConnectedDev(LPSTR szPath, HANDLE hDevice, DEVHANDLE* phDev);

/* After a call of this thread returned SAR_TIMEOUTERR because another caller held the
 * machine-wide call lock for the whole time-out: the process id of that holder, or 0 when it
 * is unknown. Runs without the call lock; always returns SAR_OK (SAR_INVALIDPARAMERR for a
 * null pointer). */
ZQ5_EXPORT ULONG ZQ5_API EXF_GetLockHolder(ULONG* pulProcessId);

/* For a program that the caller is about to start while its thread holds hDev (SKF_LockDev):
 * a new file descriptor, left open across exec, of the open lock file through which the hold
 * is kept. Started with that descriptor and with ZQ5_HELD_TOKEN set to its number (several
 * separated by commas), the program shares the hold: its calls on the token do not wait for
 * it, and its SKF_LockDev succeeds at once (excluding only its own other threads). The hold
 * ends for both when the caller's SKF_UnlockDev ends it. The caller closes its copy of the
 * descriptor once the program is started. Runs without the call lock. SAR_FAIL when the
 * calling thread does not hold hDev, SAR_INVALIDPARAMERR for an unknown handle or a null
 * pointer. */
ZQ5_EXPORT ULONG ZQ5_API EXF_ShareDevLock(DEVHANDLE hDev, ULONG* pulDescriptor);

/* Converts a DER RSA private key (PKCS#1 or unencrypted PKCS#8) into a blob: 0 success, 1 failure.
 */
ZQ5_EXPORT ULONG ZQ5_API EXF_X509Der2RSAPRIVATEKEYBLOB(BYTE* pbDer, ULONG ulDerLen,
                                                       RSAPRIVATEKEYBLOB* pBlob);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZELVAR_Q5_EXF_H */

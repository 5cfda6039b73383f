// SPDX-License-Identifier: Apache-2.0
// The token library as the tool uses it: loaded on first use, by name, as any SKF consumer
// loads it, so that commands that need no token (zq5 fat) start without it.
#pragma once

#include <string>

#include "zelvar_q5/zelvar_q5.h"

namespace zq5::cli {

// Holds one pointer for each library function the tool can call, so that callers write
// library->EnumDev(...) instead of linking against the library. Each type is taken from the
// declaration in the library's header by decltype, which does not evaluate its operand and so
// creates no link-time reference; a changed signature there reaches the callers at the next build.
// load_skf_library fills the members and hands the table out as const, complete or not at all. A
// new member therefore needs a matching lookup in that function.
struct skf_library {
  decltype(&SKF_EnumDev) EnumDev;
  decltype(&SKF_ConnectDev) ConnectDev;
  decltype(&SKF_DisConnectDev) DisConnectDev;
  decltype(&SKF_GetDevState) GetDevState;
  decltype(&SKF_GetDevInfo) GetDevInfo;
  decltype(&SKF_SetLabel) SetLabel;
  decltype(&SKF_Transmit) Transmit;
  decltype(&SKF_DevAuth) DevAuth;
  decltype(&SKF_ChangeDevAuthKey) ChangeDevAuthKey;
  // The member name drops the prefix of the exported function, which is EXF_ here, for
  // ShareDevLock and for X509Der2RSAPRIVATEKEYBLOB, and SKF_ for the others. The lookup string
  // must carry the right one, or the whole load fails.
  decltype(&EXF_GetLockHolder) GetLockHolder;
  decltype(&SKF_LockDev) LockDev;
  decltype(&SKF_UnlockDev) UnlockDev;
  decltype(&EXF_ShareDevLock) ShareDevLock;
  decltype(&SKF_WaitForDevEvent) WaitForDevEvent;
  decltype(&SKF_CancelWaitForDevEvent) CancelWaitForDevEvent;
  decltype(&SKF_CreateApplication) CreateApplication;
  decltype(&SKF_EnumApplication) EnumApplication;
  decltype(&SKF_DeleteApplication) DeleteApplication;
  decltype(&SKF_OpenApplication) OpenApplication;
  decltype(&SKF_CloseApplication) CloseApplication;
  decltype(&SKF_VerifyPIN) VerifyPIN;
  decltype(&SKF_ChangePIN) ChangePIN;
  decltype(&SKF_GetPINInfo) GetPINInfo;
  decltype(&SKF_UnblockPIN) UnblockPIN;
  decltype(&SKF_ClearSecureState) ClearSecureState;
  decltype(&SKF_CreateFile) CreateFile;
  decltype(&SKF_DeleteFile) DeleteFile;
  decltype(&SKF_EnumFiles) EnumFiles;
  decltype(&SKF_GetFileInfo) GetFileInfo;
  decltype(&SKF_ReadFile) ReadFile;
  decltype(&SKF_WriteFile) WriteFile;
  decltype(&SKF_CloseHandle) CloseHandle;
  decltype(&SKF_GenRandom) GenRandom;
  decltype(&SKF_SetSymmKey) SetSymmKey;
  decltype(&SKF_EncryptInit) EncryptInit;
  decltype(&SKF_EncryptUpdate) EncryptUpdate;
  decltype(&SKF_EncryptFinal) EncryptFinal;
  decltype(&SKF_DecryptInit) DecryptInit;
  decltype(&SKF_DecryptUpdate) DecryptUpdate;
  decltype(&SKF_DecryptFinal) DecryptFinal;
  decltype(&SKF_MacInit) MacInit;
  decltype(&SKF_MacUpdate) MacUpdate;
  decltype(&SKF_MacFinal) MacFinal;
  decltype(&SKF_CreateContainer) CreateContainer;
  decltype(&SKF_DeleteContainer) DeleteContainer;
  decltype(&SKF_OpenContainer) OpenContainer;
  decltype(&SKF_CloseContainer) CloseContainer;
  decltype(&SKF_EnumContainer) EnumContainer;
  decltype(&SKF_GetContainerInfo) GetContainerInfo;
  decltype(&SKF_ImportCertificate) ImportCertificate;
  decltype(&SKF_ExportCertificate) ExportCertificate;
  decltype(&SKF_DeleteCertificate) DeleteCertificate;
  decltype(&SKF_DigestInit) DigestInit;
  decltype(&SKF_DigestUpdate) DigestUpdate;
  decltype(&SKF_DigestFinal) DigestFinal;
  decltype(&SKF_ExportPublicKey) ExportPublicKey;
  decltype(&SKF_GenECCKeyPair) GenECCKeyPair;
  decltype(&SKF_ECCSignDataEx) ECCSignDataEx;
  decltype(&SKF_ECCVerify) ECCVerify;
  decltype(&SKF_ExtECCEncrypt) ExtECCEncrypt;
  decltype(&SKF_ECCPrvKeyDecryptEx) ECCPrvKeyDecryptEx;
  decltype(&SKF_GenRSAKeyPair) GenRSAKeyPair;
  decltype(&SKF_ImportRSAKeyPair) ImportRSAKeyPair;
  decltype(&EXF_X509Der2RSAPRIVATEKEYBLOB) X509Der2RSAPRIVATEKEYBLOB;
  decltype(&SKF_RSASignData) RSASignData;
  decltype(&SKF_RSAPrivateOperation) RSAPrivateOperation;
  decltype(&SKF_RSAVerify) RSAVerify;
  decltype(&SKF_ExtRSAEncrypt) ExtRSAEncrypt;
  // Looked up last, in the same order as the members stand here; as the lookups stop at the first
  // failure, this one is reached only when all those above were found.
  decltype(&SKF_RSADecrypt) RSADecrypt;
};

// nullptr when the library or one of its functions is missing; why says which.
const skf_library* load_skf_library(std::string& why);

}  // namespace zq5::cli

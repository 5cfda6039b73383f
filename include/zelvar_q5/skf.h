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
/* Ends a pending SKF_WaitForDevEvent of any thread; with none pending, the next one (which
 * returns SAR_NOT_EVENTERR at once, after taking in the tokens present if it is the first).
 * Cancels made before a wait takes them count as one. */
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

/* PINs and access control. A wrong PIN gives SAR_PIN_INCORRECT, or SAR_PIN_LOCKED when no try is
 * left, and stores the remaining tries in pulRetryCount (which may be null). PIN texts are at
 * most 16 characters; a longer one is refused with SAR_INVALIDPARAMERR before anything is sent. */
ZQ5_EXPORT ULONG ZQ5_API SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                       ULONG* pulRetryCount);
ZQ5_EXPORT ULONG ZQ5_API SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                       LPSTR szNewPin, ULONG* pulRetryCount);
ZQ5_EXPORT ULONG ZQ5_API SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                        ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                        BOOL* pbDefaultPin);
ZQ5_EXPORT ULONG ZQ5_API SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                        LPSTR szNewUserPIN, ULONG* pulRetryCount);
/* ulLen: 1 to 31 bytes. */
ZQ5_EXPORT ULONG ZQ5_API SKF_GenRemoteUnblockRequest(HAPPLICATION hApplication, BYTE* pRandom,
                                                     ULONG ulLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RemoteUnblockPIN(HAPPLICATION hApplication, BYTE* pbUnblockData,
                                              ULONG ulDataLen, ULONG* pulRetryCount);
ZQ5_EXPORT ULONG ZQ5_API SKF_ClearSecureState(HAPPLICATION hApplication);
/* PIN data the caller prepared, sent as given after the application identifier. The second block
 * of SKF_ChangePinMS and the PIN text of SKF_UnblockPinMS are at most 16 bytes: a longer one is
 * refused (SAR_INDATALENERR, SAR_INVALIDPARAMERR), never cut. */
ZQ5_EXPORT ULONG ZQ5_API SKF_VerifyPinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbData,
                                         ULONG ulDataLen, ULONG* pulRetryCount);
ZQ5_EXPORT ULONG ZQ5_API SKF_ChangePinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbFirst,
                                         ULONG ulFirstLen, BYTE* pbSecond, ULONG ulSecondLen,
                                         ULONG* pulRetryCount);
ZQ5_EXPORT ULONG ZQ5_API SKF_UnblockPinMS(HAPPLICATION hApplication, BYTE* pbData, ULONG ulDataLen,
                                          LPSTR szNewUserPIN, ULONG* pulRetryCount);

/* Applications. Names are 1 to 31 characters; a longer one gives SAR_NAMELENERR. */
ZQ5_EXPORT ULONG ZQ5_API SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                               DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                               DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                               HAPPLICATION* phApplication);
/* As SKF_CreateApplication, with four bytes of the token's own after the record; needs device
 * authentication (SKF_DevAuth) on this connection. */
ZQ5_EXPORT ULONG ZQ5_API SKF_CreateApplicationEx(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                                 DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                                 DWORD dwUserPinRetryCount,
                                                 DWORD dwCreateFileRights, BYTE bExt1, BYTE bExt2,
                                                 BYTE bExt3, BYTE bExt4,
                                                 HAPPLICATION* phApplication);
ZQ5_EXPORT ULONG ZQ5_API SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
/* Needs device authentication (SKF_DevAuth) on this connection, else SAR_INVALIDHANDLEERR. */
ZQ5_EXPORT ULONG ZQ5_API SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ZQ5_EXPORT ULONG ZQ5_API SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                             HAPPLICATION* phApplication);
ZQ5_EXPORT ULONG ZQ5_API SKF_CloseApplication(HAPPLICATION hApplication);

/* Files. Names are 1 to 31 characters; files hold at most 65535 bytes, and an offset or size
 * beyond that is refused with SAR_INDATALENERR. */
ZQ5_EXPORT ULONG ZQ5_API SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                        ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
ZQ5_EXPORT ULONG ZQ5_API SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ZQ5_EXPORT ULONG ZQ5_API SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ZQ5_EXPORT ULONG ZQ5_API SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                         FILEATTRIBUTE* pFileInfo);
/* pulOutLen: the capacity of pbOutData in, the bytes read out (fewer at the file's end). */
ZQ5_EXPORT ULONG ZQ5_API SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                      ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
/* Pieces written before a failure stay written; an offset and size that together pass 65536
 * are refused before anything is written. */
ZQ5_EXPORT ULONG ZQ5_API SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                       BYTE* pbData, ULONG ulSize);

/* Random numbers, session keys, symmetric ciphers and MACs. A full key table on the token gives
 * SAR_NO_ROOM (no key is evicted); SM1 and SSF33, which the token lacks, SAR_NOTSUPPORTYETERR.
 * A cipher call that fails after sending data ends the operation: Update and Final then give
 * SAR_NOTINITIALIZEERR until the next Init. SKF_EncryptUpdateHS and SKF_DecryptUpdateHS are the
 * same functions as SKF_EncryptUpdate and SKF_DecryptUpdate. */
ZQ5_EXPORT ULONG ZQ5_API SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgID,
                                         HANDLE* phSessionKey);
ZQ5_EXPORT ULONG ZQ5_API SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
ZQ5_EXPORT ULONG ZQ5_API SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ZQ5_EXPORT ULONG ZQ5_API SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                     BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                           BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_EncryptUpdateHS(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                             BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                          ULONG* pulEncryptedDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ZQ5_EXPORT ULONG ZQ5_API SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                     BYTE* pbData, ULONG* pulDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                           BYTE* pbData, ULONG* pulDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_DecryptUpdateHS(HANDLE hKey, BYTE* pbEncryptedData,
                                             ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                          ULONG* pulDecryptedDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
ZQ5_EXPORT ULONG ZQ5_API SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                                 ULONG* pulMacLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
/* Containers. Names are 1 to 39 characters; a longer one gives SAR_INVALIDPARAMERR. */
ZQ5_EXPORT ULONG ZQ5_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                             HCONTAINER* phContainer);
ZQ5_EXPORT ULONG ZQ5_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ZQ5_EXPORT ULONG ZQ5_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           HCONTAINER* phContainer);
ZQ5_EXPORT ULONG ZQ5_API SKF_CloseContainer(HCONTAINER hContainer);
ZQ5_EXPORT ULONG ZQ5_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           ULONG* pulSize);
/* 0: no key pair yet, 1: RSA, 2: SM2. */
ZQ5_EXPORT ULONG ZQ5_API SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
/* The type and the token's two values and two flags of the container, as it keeps them. */
ZQ5_EXPORT ULONG ZQ5_API SKF_GetContainerInfo(HCONTAINER hContainer, BYTE* pbType, ULONG* pulFirst,
                                              ULONG* pulSecond, BYTE* pbFirstFlag,
                                              BYTE* pbSecondFlag);

/* Certificates of a container: bSignFlag TRUE for the signing slot, FALSE for the exchange slot.
 * Certificates are 1 to 16384 bytes; a longer one gives SAR_INDATALENERR. An empty slot gives
 * SAR_CERTNOTFOUNTERR. */
ZQ5_EXPORT ULONG ZQ5_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                               ULONG ulCertLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                               ULONG* pulCertLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_DeleteCertificate(HCONTAINER hContainer, BOOL bSignFlag);

/* Digests, computed on the token: SGD_SM3, SGD_SHA1, SGD_SHA256 and the vendor codes 0x80 to
 * 0x83. SGD_SM3 with a public key gives the SM2 signature digest SM3(Z || M); the ID is at most 830
 * bytes. One session per device at a time: a second SKF_DigestInit while one has not ended gives
 * SAR_FAIL, as does a session used after its SKF_Digest or SKF_DigestFinal. A null hash pointer
 * asks for the hash length (64, the most a token answers, for 0x80, 0x82 and 0x83); a buffer
 * shorter than that gets SAR_BUFFER_TOO_SMALL before anything is sent, so the session goes on. */
ZQ5_EXPORT ULONG ZQ5_API SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                        unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
ZQ5_EXPORT ULONG ZQ5_API SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                    ULONG* pulHashLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);

/* RSA key pairs and operations. A selector (ulSignFlag) of 1 names the signing key pair, 0 the
 * exchange pair. */
ZQ5_EXPORT ULONG ZQ5_API SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                           RSAPUBLICKEYBLOB* pBlob);
ZQ5_EXPORT ULONG ZQ5_API SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                              BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                              BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                         BYTE* pbSignature, ULONG* pulSignLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                       BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                       ULONG ulSignLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExtRSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                          ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                                          BYTE* pbSignature, ULONG ulSignLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                 RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                 ULONG* pulDataLen, HANDLE* phSessionKey);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey,
                                                         RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                         ULONG* pulDataLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSAEncrypt(HCONTAINER hContainer, ULONG ulSignFlag, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSADecrypt(HCONTAINER hContainer, ULONG ulSignFlag, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbInput,
                                              ULONG ulInputLen, BYTE* pbOutput,
                                              ULONG* pulOutputLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSAPublicOperation(HCONTAINER hContainer, ULONG ulSignFlag,
                                                BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                ULONG* pulOutputLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSAPrivateOperation(HCONTAINER hContainer, ULONG ulSignFlag,
                                                 BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                 ULONG* pulOutputLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSASignEx(HCONTAINER hContainer, ULONG ulSignFlag, ULONG ulHashAlg,
                                       BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                       ULONG* pulSignLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_RSAVerifyEx(HCONTAINER hContainer, ULONG ulSignFlag, ULONG ulHashAlg,
                                         BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                         ULONG ulSignLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                   BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                   ULONG* pulOutputLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                           BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                           ULONG* pulOutputLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev,
                                                   RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                                   ULONG ulInputLen, BYTE* pbOutput,
                                                   ULONG* pulOutputLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen,
                                          RSAPRIVATEKEYBLOB* pBlob);
/* SM2 key pairs and operations; the arithmetic runs on the token. Digests to sign are the 32-byte
 * SM3(Z || M) of the digest functions. Selectors pick the signing (1) or the exchange (0) key pair.
 * A ciphertext blob given to a function must hold CipherLen bytes of C2; one written by a function
 * must have room for the plaintext's length (ExtECCEncrypt, at most 1024 bytes) or for 64 bytes
 * (the session key exports). */
ZQ5_EXPORT ULONG ZQ5_API SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                           ECCPUBLICKEYBLOB* pBlob);
ZQ5_EXPORT ULONG ZQ5_API SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                              PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
ZQ5_EXPORT ULONG ZQ5_API SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                         PECCSIGNATUREBLOB pSignature);
ZQ5_EXPORT ULONG ZQ5_API SKF_ECCSignDataEx(HCONTAINER hContainer, ULONG ulKeySelector, BYTE* pbData,
                                           ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ZQ5_EXPORT ULONG ZQ5_API SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                       BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                          BYTE* pbData, ULONG ulDataLen,
                                          PECCSIGNATUREBLOB pSignature);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                           BYTE* pbPlainText, ULONG ulPlainTextLen,
                                           PECCCIPHERBLOB pCipherText);
/* ulKeyType 0 decrypts with P1 1, any other value with P1 0. Without an output buffer the
 * needed length (CipherLen) is reported and nothing is sent. */
ZQ5_EXPORT ULONG ZQ5_API SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType,
                                           PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                           ULONG* pulPlainTextLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText,
                                              BYTE* pbPlainText, ULONG* pulPlainTextLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, ULONG ulKeySelector,
                                                PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                                ULONG* pulPlainTextLen);
ZQ5_EXPORT ULONG ZQ5_API SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                 ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                                 HANDLE* phSessionKey);
ZQ5_EXPORT ULONG ZQ5_API SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey,
                                                         ECCPUBLICKEYBLOB* pPubKey,
                                                         PECCCIPHERBLOB pData);
ZQ5_EXPORT ULONG ZQ5_API SKF_ImportExtECCKeyPair(HCONTAINER hContainer, ULONG ulKeySelector,
                                                 ECCPUBLICKEYBLOB* pPubKey,
                                                 ECCPRIVATEKEYBLOB* pPriKey);
/* The external key pair: generated on the token and handed out; signing and decryption with it
 * load it into the token's working memory first. */
ZQ5_EXPORT ULONG ZQ5_API SKF_GenExtECCKeyPair(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pPubKey,
                                              ECCPRIVATEKEYBLOB* pPriKey);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                        BYTE* pbData, ULONG ulDataLen,
                                        PECCSIGNATUREBLOB pSignature);
ZQ5_EXPORT ULONG ZQ5_API SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                           PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                           ULONG* pulPlainTextLen);
/* Key agreement (GB/T 32918.3): the agreement handle is a session key handle, closed with
 * SKF_CloseHandle. */
ZQ5_EXPORT ULONG ZQ5_API SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                          ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                          BYTE* pbID, ULONG ulIDLen,
                                                          HANDLE* phAgreementHandle);
ZQ5_EXPORT ULONG ZQ5_API SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
ZQ5_EXPORT ULONG ZQ5_API SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                                ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                ULONG ulIDLen, HANDLE* phKeyHandle);
/* The public key of a container's key pair: an ECCPUBLICKEYBLOB (132 bytes) for SM2, an
 * RSAPUBLICKEYBLOB (268 bytes) for RSA. A null buffer asks for the length. */
ZQ5_EXPORT ULONG ZQ5_API SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                             ULONG* pulBlobLen);
/* A session key wrapped for the container's exchange key pair: for an SM2 container an
 * ECCCIPHERBLOB of ulWrapedLen bytes (at least its header and CipherLen bytes), for an RSA
 * container the PKCS#1 v1.5 block. */
ZQ5_EXPORT ULONG ZQ5_API SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                              BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey);
ZQ5_EXPORT ULONG ZQ5_API SKF_ImportSessionKeyEx(HCONTAINER hContainer, BYTE bP1, ULONG ulAlgId,
                                                BYTE* pbWrapedData, ULONG ulWrapedLen,
                                                HANDLE* phKey);

/* Handles. */
ZQ5_EXPORT ULONG ZQ5_API SKF_CloseHandle(HANDLE hHandle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZELVAR_Q5_SKF_H */

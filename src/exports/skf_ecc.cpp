// SPDX-License-Identifier: Apache-2.0
// Exports of the SM2 services, the public key export and the wrapped session key import.
#include "frame/call_frame.h"
#include "skf/public_key_export.h"
#include "skf/session_key_import.h"
#include "skf/sm2.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// Exposes key generation and import, signing, encryption, key agreement and session key transport
// to C callers. Each export captures its arguments by reference, which holds because framed_call
// runs the worker before it returns, and passes them to one skf worker under the call mutex. If
// the mutex cannot be had, the worker does not run and the output pointers stay untouched. Some
// exports share a worker and differ just in the selector or size limit they pass, so a change to
// ecc_verify or ecc_decrypt reaches several entry points.
ULONG ZQ5_API SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  return framed_call([&] { return skf::gen_ecc_key_pair(hContainer, ulAlgId, pBlob); });
}

ULONG ZQ5_API SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return framed_call([&] { return skf::import_ecc_key_pair(hContainer, pEnvelopedKeyBlob); });
}

ULONG ZQ5_API SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature) {
  return framed_call([&] { return skf::ecc_sign_data(hContainer, pbData, ulDataLen, pSignature); });
}

// Differs from SKF_ECCSignData in letting the caller pass ulKeySelector, which goes to a separate
// worker unchanged and at full ULONG width.
ULONG ZQ5_API SKF_ECCSignDataEx(HCONTAINER hContainer, ULONG ulKeySelector, BYTE* pbData,
                                ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return framed_call([&] {
    return skf::ecc_sign_data_ex(hContainer, ulKeySelector, pbData, ulDataLen, pSignature);
  });
}

ULONG ZQ5_API SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return framed_call(
      [&] { return skf::ecc_verify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

// Shares its worker with SKF_ECCVerify and passes the same arguments in the same order, so both
// exports give the same answer for the same input.
ULONG ZQ5_API SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return framed_call(
      [&] { return skf::ecc_verify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG ZQ5_API SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
  return framed_call([&] {
    return skf::ext_ecc_encrypt(hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
  });
}

// Decrypts through the same worker as the two exports below, but with its own limit,
// k_prv_key_decrypt_max.
ULONG ZQ5_API SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType, PECCCIPHERBLOB pCipherText,
                                BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return framed_call([&] {
    // The key type is inverted on its way to the worker's selector: 0 becomes 1, while 1, 2 or any
    // other nonzero value becomes 0. A nonzero type therefore uses the same selector as
    // SKF_ECCPrvKeyDecrypt.
    return skf::ecc_decrypt(hContainer, ulKeyType == 0 ? 1 : 0, skf::k_prv_key_decrypt_max,
                            pCipherText, pbPlainText, pulPlainTextLen);
  });
}

ULONG ZQ5_API SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText,
                                   BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return framed_call([&] {
    // The selector is fixed at 0, so this matches SKF_ECCPrvKeyDecryptEx called with ulKeySelector
    // 0, the limit included.
    return skf::ecc_decrypt(hContainer, 0, skf::k_ecc_prv_key_decrypt_max, pCipherText, pbPlainText,
                            pulPlainTextLen);
  });
}

ULONG ZQ5_API SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, ULONG ulKeySelector,
                                     PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                     ULONG* pulPlainTextLen) {
  return framed_call([&] {
    // The selector is passed on without the inversion SKF_PrvKeyDecrypt applies, so 1 stays 1. The
    // cast keeps the low eight bits: 255 arrives as 255, 256 as 0.
    return skf::ecc_decrypt(hContainer, static_cast<std::uint8_t>(ulKeySelector),
                            skf::k_ecc_prv_key_decrypt_max, pCipherText, pbPlainText,
                            pulPlainTextLen);
  });
}

// Takes an algorithm and hands a session key handle back through phSessionKey, with the wrapped
// key in pData.
ULONG ZQ5_API SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                      ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                      HANDLE* phSessionKey) {
  return framed_call([&] {
    return skf::ecc_export_session_key(hContainer, ulAlgId, pPubKey, pData, phSessionKey);
  });
}

// Starts from a session key handle the caller already has, so it needs neither container nor
// algorithm and returns no new handle.
ULONG ZQ5_API SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                              PECCCIPHERBLOB pData) {
  return framed_call(
      [&] { return skf::ecc_export_session_key_by_handle(hSessionKey, pPubKey, pData); });
}

ULONG ZQ5_API SKF_ImportExtECCKeyPair(HCONTAINER hContainer, ULONG ulKeySelector,
                                      ECCPUBLICKEYBLOB* pPubKey, ECCPRIVATEKEYBLOB* pPriKey) {
  return framed_call(
      [&] { return skf::import_ext_ecc_key_pair(hContainer, ulKeySelector, pPubKey, pPriKey); });
}

// In the call frame like every other call: its two commands must not interleave with another
// caller's, and the registry is walked only under the call mutex.
ULONG ZQ5_API SKF_GenExtECCKeyPair(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pPubKey,
                                   ECCPRIVATEKEYBLOB* pPriKey) {
  return framed_call([&] { return skf::gen_ext_ecc_key_pair(hDev, pPubKey, pPriKey); });
}

// The private key comes from the caller's blob rather than from a container, which is why a device
// handle is enough here and in SKF_ExtECCDecrypt.
ULONG ZQ5_API SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                             ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return framed_call(
      [&] { return skf::ext_ecc_sign(hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG ZQ5_API SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                ULONG* pulPlainTextLen) {
  return framed_call([&] {
    return skf::ext_ecc_decrypt(hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
  });
}

// First step of the key agreement on the initiating side. The handle returned through
// phAgreementHandle is the one SKF_GenerateKeyWithECC takes later, once the other side's public
// keys and ID are known.
ULONG ZQ5_API SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                               ULONG ulIDLen, HANDLE* phAgreementHandle) {
  return framed_call([&] {
    return skf::generate_agreement_data(hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen,
                                        phAgreementHandle);
  });
}

// The responding side does its part in one call: it takes the sponsor's two public keys and ID,
// and gives back its own temporary public key and the key handle. Three of the parameters share
// the type ECCPUBLICKEYBLOB*, so the compiler would not notice them being swapped; keep their
// order in step with the worker's.
ULONG ZQ5_API SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                     ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                     BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID,
                                                     ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  return framed_call([&] {
    return skf::generate_agreement_data_and_key(hContainer, ulAlgId, pSponsorECCPubKeyBlob,
                                                pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID,
                                                ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle);
  });
}

// Last step for the initiator. It takes no container or algorithm, so whatever the worker needs of
// them has to come through hAgreementHandle.
ULONG ZQ5_API SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                     ULONG ulIDLen, HANDLE* phKeyHandle) {
  return framed_call([&] {
    return skf::generate_key_with_ecc(hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID,
                                      ulIDLen, phKeyHandle);
  });
}

// The key leaves as plain bytes with a length, not as a typed blob, so the compiler cannot check
// that the caller's buffer has the right structure.
ULONG ZQ5_API SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                  ULONG* pulBlobLen) {
  return framed_call(
      [&] { return skf::export_public_key(hContainer, bSignFlag, pbBlob, pulBlobLen); });
}

ULONG ZQ5_API SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                   ULONG ulWrapedLen, HANDLE* phKey) {
  return framed_call([&] {
    return skf::import_session_key(hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey);
  });
}

// Adds bP1, a single byte handed on unchanged, to the arguments of SKF_ImportSessionKey. It goes
// second, ahead of the algorithm, in the export and the worker alike.
ULONG ZQ5_API SKF_ImportSessionKeyEx(HCONTAINER hContainer, BYTE bP1, ULONG ulAlgId,
                                     BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
  return framed_call([&] {
    return skf::import_session_key_ex(hContainer, bP1, ulAlgId, pbWrapedData, ulWrapedLen, phKey);
  });
}

}  // extern "C"

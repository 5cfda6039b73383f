// SPDX-License-Identifier: Apache-2.0
// Exports of the digest functions. SKF_DigestInit holds the call lock for the whole call, the
// device information read included, so that no other caller's commands come between it and the
// init that depends on it.
#include "frame/call_frame.h"
#include "skf/digest.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

ULONG ZQ5_API SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                             unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
  return framed_call(
      [&] { return skf::digest_init(hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash); });
}

ULONG ZQ5_API SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                         ULONG* pulHashLen) {
  return framed_call([&] { return skf::digest(hHash, pbData, ulDataLen, pbHashData, pulHashLen); });
}

ULONG ZQ5_API SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return framed_call([&] { return skf::digest_update(hHash, pbData, ulDataLen); });
}

ULONG ZQ5_API SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return framed_call([&] { return skf::digest_final(hHash, pHashData, pulHashLen); });
}

}  // extern "C"

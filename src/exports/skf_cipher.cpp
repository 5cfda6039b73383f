// SPDX-License-Identifier: Apache-2.0
// Exports of random numbers, session keys, symmetric ciphers and MACs.
#include "frame/call_frame.h"
#include "skf/mac.h"
#include "skf/session_key.h"
#include "skf/symmetric.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// Needs only the device handle, no application or container.
ULONG ZQ5_API SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return framed_call([&] { return skf::gen_random(hDev, pbRandom, ulRandomLen); });
}

// The key belongs to a container here, while SKF_SetSymmKey works on the device alone. The handles
// from both serve as hKey in the calls below.
ULONG ZQ5_API SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgID, HANDLE* phSessionKey) {
  return framed_call([&] { return skf::generate_key(hContainer, ulAlgID, phSessionKey); });
}

// No length comes with pbKey, so the number of bytes read from it has to follow from ulAlgID; the
// caller's buffer must hold a whole key for that algorithm.
ULONG ZQ5_API SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  return framed_call([&] { return skf::set_symm_key(hDev, pbKey, ulAlgID, phKey); });
}

// The parameters arrive by value, so the caller's structure need not outlive the call. Init comes
// first; then either one SKF_Encrypt, or a run of SKF_EncryptUpdate calls closed by
// SKF_EncryptFinal.
ULONG ZQ5_API SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return framed_call([&] { return skf::encrypt_init(hKey, EncryptParam); });
}

ULONG ZQ5_API SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                          ULONG* pulEncryptedLen) {
  return framed_call(
      [&] { return skf::encrypt(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}

ULONG ZQ5_API SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen) {
  return framed_call([&] {
    return skf::encrypt_update(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  });
}

ULONG ZQ5_API SKF_EncryptUpdateHS(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                  ULONG* pulEncryptedLen) {
  // Goes through the exported function, which enters the call frame itself; a framed_call here as
  // well would nest one frame inside another. The result is the same as that of SKF_EncryptUpdate.
  return SKF_EncryptUpdate(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

// Takes no input, so what it can deliver depends on what the earlier updates left behind under the
// same hKey.
ULONG ZQ5_API SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return framed_call(
      [&] { return skf::encrypt_final(hKey, pbEncryptedData, pulEncryptedDataLen); });
}

// Decryption follows the same order as encryption: init, then one SKF_Decrypt, or updates and a
// final.
ULONG ZQ5_API SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return framed_call([&] { return skf::decrypt_init(hKey, DecryptParam); });
}

// The input still comes before the output, so the encrypted buffer is now the first of the two;
// both are BYTE*, and a swap would compile.
ULONG ZQ5_API SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                          ULONG* pulDataLen) {
  return framed_call(
      [&] { return skf::decrypt(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}

ULONG ZQ5_API SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                BYTE* pbData, ULONG* pulDataLen) {
  return framed_call([&] {
    return skf::decrypt_update(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

ULONG ZQ5_API SKF_DecryptUpdateHS(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                  BYTE* pbData, ULONG* pulDataLen) {
  // Framed once, by the function it calls, like SKF_EncryptUpdateHS.
  return SKF_DecryptUpdate(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG ZQ5_API SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return framed_call(
      [&] { return skf::decrypt_final(hKey, pbDecryptedData, pulDecryptedDataLen); });
}

// The key handle is needed only here. The MAC gets a handle of its own through phMac, and the
// calls below take that one. Unlike the cipher inits, the parameters come by pointer.
ULONG ZQ5_API SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  return framed_call([&] { return skf::mac_init(hKey, pMacParam, phMac); });
}

// In the call frame like every other command: its commands must not interleave with another
// thread's on the same token.
ULONG ZQ5_API SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  return framed_call([&] { return skf::mac_update(hMac, pbData, ulDataLen); });
}

// Data in and MAC out in a single call, as against the run of SKF_MacUpdate calls that
// SKF_MacFinal closes.
ULONG ZQ5_API SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                      ULONG* pulMacLen) {
  return framed_call([&] { return skf::mac(hMac, pbData, ulDataLen, pbMacData, pulMacLen); });
}

// Brings no data of its own: the MAC covers what was given to SKF_MacUpdate under this handle.
ULONG ZQ5_API SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  return framed_call([&] { return skf::mac_final(hMac, pbMacData, pulMacDataLen); });
}

}  // extern "C"

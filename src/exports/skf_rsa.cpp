// SPDX-License-Identifier: Apache-2.0
// Exports of the RSA services.
#include "frame/call_frame.h"
#include "skf/rsa.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// Offers RSA key generation, import, signing, verification, encryption and session key export to C
// callers. Each export forwards to an skf worker under the call mutex and adds no checks of its
// own, so the worker's result alone decides the status once the mutex is held. Keys are reached in
// two ways: through a container handle, or through a device handle with a key blob the caller
// supplies. Output lengths are passed as pointers so that the worker can write to them, while
// input lengths go by value.
ULONG ZQ5_API SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return framed_call([&] { return skf::gen_rsa_key_pair(hContainer, ulBitsLen, pBlob); });
}

// Two buffers of the same type follow each other, the wrapped key first and then the data
// encrypted under ulSymAlgId. Swapping the pairs would compile without complaint.
ULONG ZQ5_API SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                   ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                   ULONG ulEncryptedDataLen) {
  return framed_call([&] {
    return skf::import_rsa_key_pair(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                                    pbEncryptedData, ulEncryptedDataLen);
  });
}

ULONG ZQ5_API SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                              BYTE* pbSignature, ULONG* pulSignLen) {
  return framed_call(
      [&] { return skf::rsa_sign_data(hContainer, pbData, ulDataLen, pbSignature, pulSignLen); });
}

// Needs a device and a public key blob, not a container, so a signature can be checked without the
// signer's container.
ULONG ZQ5_API SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
  return framed_call([&] {
    return skf::rsa_verify(hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
  });
}

// Carries ulHashAlg as well and goes to a worker of its own, so a change to rsa_verify does not
// reach this export by itself.
ULONG ZQ5_API SKF_ExtRSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, ULONG ulHashAlg,
                               BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
  return framed_call([&] {
    return skf::ext_rsa_verify(hDev, pRSAPubKeyBlob, ulHashAlg, pbData, ulDataLen, pbSignature,
                               ulSignLen);
  });
}

// Returns two things: the wrapped key in pbData and a handle to the session key through
// phSessionKey.
ULONG ZQ5_API SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                      RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                      HANDLE* phSessionKey) {
  return framed_call([&] {
    return skf::rsa_export_session_key(hContainer, ulAlgId, pPubKey, pbData, pulDataLen,
                                       phSessionKey);
  });
}

// Wraps a session key that already has a handle, so just the wrapped bytes and their length come
// back.
ULONG ZQ5_API SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey,
                                              BYTE* pbData, ULONG* pulDataLen) {
  return framed_call([&] {
    return skf::rsa_export_session_key_by_handle(hSessionKey, pPubKey, pbData, pulDataLen);
  });
}

ULONG ZQ5_API SKF_RSAEncrypt(HCONTAINER hContainer, ULONG ulSignFlag, BYTE* pbInput,
                             ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return framed_call([&] {
    return skf::rsa_encrypt(hContainer, ulSignFlag, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

ULONG ZQ5_API SKF_RSADecrypt(HCONTAINER hContainer, ULONG ulSignFlag, BYTE* pbInput,
                             ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return framed_call([&] {
    return skf::rsa_decrypt(hContainer, ulSignFlag, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

// Shares rsa_decrypt with SKF_RSADecrypt and fixes the sign flag at 0, so the result is that of
// SKF_RSADecrypt called with ulSignFlag 0.
ULONG ZQ5_API SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbInput, ULONG ulInputLen,
                                   BYTE* pbOutput, ULONG* pulOutputLen) {
  return framed_call(
      [&] { return skf::rsa_decrypt(hContainer, 0, pbInput, ulInputLen, pbOutput, pulOutputLen); });
}

ULONG ZQ5_API SKF_RSAPublicOperation(HCONTAINER hContainer, ULONG ulSignFlag, BYTE* pbInput,
                                     ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return framed_call([&] {
    return skf::rsa_public_operation(hContainer, ulSignFlag, pbInput, ulInputLen, pbOutput,
                                     pulOutputLen);
  });
}

// Has the same parameter list as SKF_RSAPublicOperation, so the worker's name is all that tells
// the two apart here.
ULONG ZQ5_API SKF_RSAPrivateOperation(HCONTAINER hContainer, ULONG ulSignFlag, BYTE* pbInput,
                                      ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return framed_call([&] {
    return skf::rsa_private_operation(hContainer, ulSignFlag, pbInput, ulInputLen, pbOutput,
                                      pulOutputLen);
  });
}

// Extends SKF_RSASignData with a key choice and a hash algorithm, both placed before the data.
// They are both ULONG, so the compiler cannot catch them in the wrong order.
ULONG ZQ5_API SKF_RSASignEx(HCONTAINER hContainer, ULONG ulSignFlag, ULONG ulHashAlg, BYTE* pbData,
                            ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
  return framed_call([&] {
    return skf::rsa_sign_ex(hContainer, ulSignFlag, ulHashAlg, pbData, ulDataLen, pbSignature,
                            pulSignLen);
  });
}

// Mirrors SKF_RSASignEx, taking the key from the container by ulSignFlag where SKF_RSAVerify takes
// a blob. The signature length is an input here and so is passed by value.
ULONG ZQ5_API SKF_RSAVerifyEx(HCONTAINER hContainer, ULONG ulSignFlag, ULONG ulHashAlg,
                              BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
  return framed_call([&] {
    return skf::rsa_verify_ex(hContainer, ulSignFlag, ulHashAlg, pbData, ulDataLen, pbSignature,
                              ulSignLen);
  });
}

// Same argument types as SKF_ExtRSAEncrypt but a different worker, so the two are not
// interchangeable.
ULONG ZQ5_API SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                        BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                        ULONG* pulOutputLen) {
  return framed_call([&] {
    return skf::ext_rsa_pub_key_operation(hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput,
                                          pulOutputLen);
  });
}

ULONG ZQ5_API SKF_ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return framed_call([&] {
    return skf::ext_rsa_encrypt(hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

// The private key itself is supplied by the caller in pRSAPriKeyBlob, so no container is involved.
ULONG ZQ5_API SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                        BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                        ULONG* pulOutputLen) {
  return framed_call([&] {
    return skf::ext_rsa_pri_key_operation(hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput,
                                          pulOutputLen);
  });
}

// Unlike SKF_GenRSAKeyPair, which works on a container and fills a public key blob, this one hands
// the private key blob to the caller.
ULONG ZQ5_API SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
  return framed_call([&] { return skf::gen_ext_rsa_key(hDev, ulBitsLen, pBlob); });
}

}  // extern "C"

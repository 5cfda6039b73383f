// SPDX-License-Identifier: Apache-2.0
// Vendor exports of key material conversion. No device, no call mutex.
#include "crypto/der_key.h"
#include "frame/call_frame.h"
#include "zelvar_q5/exf.h"

extern "C" {

ULONG ZQ5_API EXF_X509Der2RSAPRIVATEKEYBLOB(BYTE* pbDer, ULONG ulDerLen, RSAPRIVATEKEYBLOB* pBlob) {
  // Returns 0 or 1, not a status code: any failure, memory exhaustion included, is 1.
  const ULONG result = zq5::frame::guarded([&] {
    return static_cast<ULONG>(zq5::crypto::der_to_rsa_private_blob(pbDer, ulDerLen, pBlob));
  });
  return result == 0 ? 0 : 1;
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// RSA key pairs of a container and the RSA operations: generation and the four import forms,
// PKCS#1 v1.5 signatures and encryption on the token, session keys exported under a public key,
// raw operations, and operations with an external key pair held in the token's working memory.
#pragma once

#include <array>
#include <cstdint>

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The IV of the triple-DES form of SKF_ImportRSAKeyPair. Whoever encrypts the DER key for that
// form must use it: all zeros, the usual choice for such wrapped key data.
inline constexpr std::array<std::uint8_t, 8> k_import_3des_iv = {};
// Largest DER key the enveloped import forms decrypt.
inline constexpr std::uint32_t k_import_der_max = 2048;
// Input limits of the signing functions: PKCS#1 v1.5 type 1 under a 2048-bit key.
inline constexpr ULONG k_sign_data_max = 245;
inline constexpr ULONG k_sign_ex_data_max = 244;

frame::result gen_rsa_key_pair(HCONTAINER container, ULONG bits, RSAPUBLICKEYBLOB* blob);
frame::result import_rsa_key_pair(HCONTAINER container, ULONG symmetric_alg, const BYTE* wrapped,
                                  ULONG wrapped_length, const BYTE* data, ULONG data_length);
// The blob loaded into the container's exchange slot through the chained "ImportExtRSAKeyPair".
frame::result import_plain_rsa_key_pair(HCONTAINER container, const RSAPRIVATEKEYBLOB* blob);
frame::result rsa_sign_data(HCONTAINER container, const BYTE* data, ULONG length, BYTE* signature,
                            ULONG* signature_length);
frame::result rsa_verify(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob, const BYTE* data,
                         ULONG length, const BYTE* signature, ULONG signature_length);
frame::result ext_rsa_verify(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob, ULONG hash_alg,
                             const BYTE* data, ULONG length, const BYTE* signature,
                             ULONG signature_length);
frame::result rsa_export_session_key(HCONTAINER container, ULONG algorithm,
                                     const RSAPUBLICKEYBLOB* blob, BYTE* out, ULONG* out_length,
                                     HANDLE* key);
frame::result rsa_export_session_key_by_handle(HANDLE key, const RSAPUBLICKEYBLOB* blob, BYTE* out,
                                               ULONG* out_length);
frame::result rsa_encrypt(HCONTAINER container, ULONG selector, const BYTE* input, ULONG length,
                          BYTE* out, ULONG* out_length);
frame::result rsa_decrypt(HCONTAINER container, ULONG selector, const BYTE* input, ULONG length,
                          BYTE* out, ULONG* out_length);
frame::result rsa_public_operation(HCONTAINER container, ULONG selector, const BYTE* input,
                                   ULONG length, BYTE* out, ULONG* out_length);
frame::result rsa_private_operation(HCONTAINER container, ULONG selector, const BYTE* input,
                                    ULONG length, BYTE* out, ULONG* out_length);
frame::result rsa_sign_ex(HCONTAINER container, ULONG selector, ULONG hash_alg, const BYTE* data,
                          ULONG length, BYTE* signature, ULONG* signature_length);
frame::result rsa_verify_ex(HCONTAINER container, ULONG selector, ULONG hash_alg, const BYTE* data,
                            ULONG length, const BYTE* signature, ULONG signature_length);
frame::result ext_rsa_pub_key_operation(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob,
                                        const BYTE* input, ULONG length, BYTE* out,
                                        ULONG* out_length);
frame::result ext_rsa_encrypt(DEVHANDLE device, const RSAPUBLICKEYBLOB* blob, const BYTE* input,
                              ULONG length, BYTE* out, ULONG* out_length);
frame::result ext_rsa_pri_key_operation(DEVHANDLE device, const RSAPRIVATEKEYBLOB* blob,
                                        const BYTE* input, ULONG length, BYTE* out,
                                        ULONG* out_length);
frame::result gen_ext_rsa_key(DEVHANDLE device, ULONG bits, RSAPRIVATEKEYBLOB* blob);

}  // namespace zq5::skf

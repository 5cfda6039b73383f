// SPDX-License-Identifier: Apache-2.0
// SM2 on the token: key pairs of a container (generated, or imported enveloped or plain),
// signatures over a ready 32-byte digest, verification, encryption to a public key, decryption
// with a container's key, session keys exported under a public key, the external key pair in the
// token's working memory, and key agreement. The arithmetic runs on the token; the host converts
// blobs to the wire forms and back.
#pragma once

#include "frame/handles.h"
#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The largest plaintext ExtECCEncrypt takes, and the longest wrapped session key.
inline constexpr ULONG k_ecc_encrypt_max = 1024;
inline constexpr ULONG k_ecc_session_key_cipher_max = 64;
// Plaintexts of the decryption forms.
inline constexpr ULONG k_prv_key_decrypt_max = 2048;
inline constexpr ULONG k_ecc_prv_key_decrypt_max = 256;

frame::result gen_ecc_key_pair(HCONTAINER container, ULONG algorithm, ECCPUBLICKEYBLOB* blob);
frame::result import_ecc_key_pair(HCONTAINER container, const ENVELOPEDKEYBLOB* blob);
frame::result ecc_sign_data(HCONTAINER container, const BYTE* digest, ULONG length,
                            ECCSIGNATUREBLOB* signature);
frame::result ecc_sign_data_ex(HCONTAINER container, ULONG selector, const BYTE* digest,
                               ULONG length, ECCSIGNATUREBLOB* signature);
frame::result ecc_verify(DEVHANDLE device, const ECCPUBLICKEYBLOB* key, const BYTE* data,
                         ULONG length, const ECCSIGNATUREBLOB* signature);
frame::result ext_ecc_encrypt(DEVHANDLE device, const ECCPUBLICKEYBLOB* key, const BYTE* plaintext,
                              ULONG length, ECCCIPHERBLOB* cipher);
// The three decryption forms: P1 and the largest plaintext they take.
frame::result ecc_decrypt(HCONTAINER container, std::uint8_t p1, ULONG answer_max,
                          const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* length);
frame::result ecc_export_session_key(HCONTAINER container, ULONG algorithm,
                                     const ECCPUBLICKEYBLOB* key, ECCCIPHERBLOB* cipher,
                                     HANDLE* session_key);
frame::result ecc_export_session_key_by_handle(HANDLE session_key, const ECCPUBLICKEYBLOB* key,
                                               ECCCIPHERBLOB* cipher);
frame::result import_ext_ecc_key_pair(HCONTAINER container, ULONG selector,
                                      const ECCPUBLICKEYBLOB* public_key,
                                      const ECCPRIVATEKEYBLOB* private_key);
frame::result gen_ext_ecc_key_pair(DEVHANDLE device, ECCPUBLICKEYBLOB* public_key,
                                   ECCPRIVATEKEYBLOB* private_key);
frame::result ext_ecc_sign(DEVHANDLE device, const ECCPRIVATEKEYBLOB* key, const BYTE* digest,
                           ULONG length, ECCSIGNATUREBLOB* signature);
frame::result ext_ecc_decrypt(DEVHANDLE device, const ECCPRIVATEKEYBLOB* key,
                              const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* length);
frame::result generate_agreement_data(HCONTAINER container, ULONG algorithm,
                                      ECCPUBLICKEYBLOB* temporary, const BYTE* id, ULONG id_length,
                                      HANDLE* agreement);
frame::result generate_agreement_data_and_key(HCONTAINER container, ULONG algorithm,
                                              const ECCPUBLICKEYBLOB* sponsor_key,
                                              const ECCPUBLICKEYBLOB* sponsor_temporary,
                                              ECCPUBLICKEYBLOB* temporary, const BYTE* id,
                                              ULONG id_length, const BYTE* sponsor_id,
                                              ULONG sponsor_id_length, HANDLE* session_key);
frame::result generate_key_with_ecc(HANDLE agreement, const ECCPUBLICKEYBLOB* key,
                                    const ECCPUBLICKEYBLOB* temporary, const BYTE* id,
                                    ULONG id_length, HANDLE* session_key);

}  // namespace zq5::skf

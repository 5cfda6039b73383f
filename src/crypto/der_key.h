// SPDX-License-Identifier: Apache-2.0
// Conversion of a DER RSA private key into the interface's RSAPRIVATEKEYBLOB.
#ifndef ZQ5_CRYPTO_DER_KEY_H
#define ZQ5_CRYPTO_DER_KEY_H

#include <cstddef>
#include <cstdint>

#include "zelvar_q5/skf_types.h"

namespace zq5::crypto {

// The largest modulus the blob's fields hold.
inline constexpr unsigned rsa_blob_max_bits = 2048;

// Converts an unencrypted PKCS#8 PrivateKeyInfo (rsaEncryption) or a PKCS#1 RSAPrivateKey in DER
// into *blob: 0 on success, 1 otherwise with *blob untouched. On success the whole blob is
// written: AlgID SGD_RSA, BitLen the exact modulus length, each number right-aligned in its field
// behind zero bytes. Refused with 1: PEM text, encrypted PKCS#8, other key types, keys whose
// numbers do not agree with each other, moduli above 2048 bits, and any number that would not fit
// its field (a prime above 1024 bits, an exponent above 32 bits), so no key is ever cut.
int der_to_rsa_private_blob(const std::uint8_t* der, std::size_t der_length,
                            RSAPRIVATEKEYBLOB* blob);

}  // namespace zq5::crypto

#endif  // ZQ5_CRYPTO_DER_KEY_H

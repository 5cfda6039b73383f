// SPDX-License-Identifier: Apache-2.0
// SM2 ciphertexts made by the token open in OpenSSL, and OpenSSL's open on the token.
#include <gtest/gtest.h>

#include "sm2_fixture.h"

namespace zq5::skf {
namespace {

using namespace sm2_test;

TEST_F(skf_sm2_on_token, ciphertexts_cross_between_the_token_and_openssl) {
  ECCPUBLICKEYBLOB key{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2, &key)), static_cast<ULONG>(SAR_OK));
  const pkey token_key = key_of(key);
  const pkey outside(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const ECCPUBLICKEYBLOB outside_blob = blob_of(outside.get());
  for (const std::size_t n : {1, 32, 200, 1000}) {
    SCOPED_TRACE(n);
    const bytes plain = pattern(n, static_cast<std::uint8_t>(n));
    // The token encrypts to OpenSSL's key; OpenSSL decrypts.
    cipher_room room(n);
    ASSERT_EQ(status(ext_ecc_encrypt(device, &outside_blob, plain.data(), static_cast<ULONG>(n),
                                     room.get())),
              static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(room.get()->CipherLen, n);
    EXPECT_EQ(openssl_decrypt(outside.get(), cipher_to_der(*room.get())), plain);

    // OpenSSL encrypts to the token's key; the token decrypts, with the signing key (selector 1,
    // P1 1 of the key-type form).
    cipher_room theirs = cipher_from_der(openssl_encrypt(token_key.get(), plain));
    bytes out(n);
    auto length = static_cast<ULONG>(out.size());
    ASSERT_EQ(
        status(ecc_decrypt(container, 1, k_prv_key_decrypt_max, theirs.get(), out.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, n);
    EXPECT_EQ(out, plain);
    // A changed C2 fails the C3 check and gives nothing.
    theirs.get()->Cipher[0] ^= 1;
    bytes untouched(n, 0xAB);
    length = static_cast<ULONG>(n);
    EXPECT_NE(status(ecc_decrypt(container, 1, k_prv_key_decrypt_max, theirs.get(),
                                 untouched.data(), &length)),
              static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(untouched, bytes(n, 0xAB));
  }
}

}  // namespace
}  // namespace zq5::skf

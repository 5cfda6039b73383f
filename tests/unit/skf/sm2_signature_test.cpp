// SPDX-License-Identifier: Apache-2.0
// SM2 signatures: the token's verify in OpenSSL, OpenSSL's verify on the token, a flipped bit
// fails, and signing needs the user PIN.
#include <gtest/gtest.h>

#include "sm2_fixture.h"

namespace zq5::skf {
namespace {

using namespace sm2_test;

// Signatures cross in both directions for three IDs, and a change to the signature, the message or
// the digest must make verification fail.
TEST_F(skf_sm2_on_token, signatures_pass_openssl_both_ways_and_a_flipped_bit_fails) {
  ECCPUBLICKEYBLOB generated{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2_1, &generated)), static_cast<ULONG>(SAR_OK));
  const ECCPUBLICKEYBLOB key = exported(container, TRUE);
  // The blob returned at generation and the one exported later must agree byte for byte, unused
  // halves included.
  ASSERT_EQ(std::memcmp(&key, &generated, sizeof(key)), 0);
  EXPECT_EQ(key.BitLen, 256U);
  const pkey token_key = key_of(key);
  const pkey outside(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const ECCPUBLICKEYBLOB outside_blob = blob_of(outside.get());
  const bytes message = pattern(3000, 5);

  // The IDs are 16, 1 and 100 bytes long. The last is 800 bits, 0x0320, so both bytes of the
  // length field in Z are non-zero.
  for (const bytes& id : {k_default_id, bytes{'A'}, pattern(100, 1)}) {
    SCOPED_TRACE(id.size());
    // The token signs; OpenSSL verifies.
    const bytes e = signature_digest(device, key, id, message);
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(status(ecc_sign_data(container, e.data(), 32, &signature)),
              static_cast<ULONG>(SAR_OK));
    EXPECT_TRUE(openssl_verifies(token_key.get(), id, message, der_signature(signature)));
    ECCSIGNATUREBLOB flipped = signature;
    // s is right-aligned in its 64-byte field, so byte 63 holds its lowest bits.
    flipped.s[63] ^= 0x01;
    EXPECT_FALSE(openssl_verifies(token_key.get(), id, message, der_signature(flipped)));
    bytes other = message;
    other[1000] ^= 0x80;
    EXPECT_FALSE(openssl_verifies(token_key.get(), id, other, der_signature(signature)));

    // OpenSSL signs; the token verifies, through both names of the function.
    const ECCSIGNATUREBLOB theirs = blob_signature(openssl_sign(outside.get(), id, message));
    // Z binds the signer's public key, so the digest is made with the outside key and not the
    // container's.
    const bytes e2 = signature_digest(device, outside_blob, id, message);
    EXPECT_EQ(status(ecc_verify(device, &outside_blob, e2.data(), 32, &theirs)),
              static_cast<ULONG>(SAR_OK));
    ECCSIGNATUREBLOB bad = theirs;
    // Byte 40 is inside the value, which fills bytes 32 to 63; a change below 32 would touch only
    // the padding.
    bad.r[40] ^= 0x10;
    EXPECT_NE(status(ecc_verify(device, &outside_blob, e2.data(), 32, &bad)),
              static_cast<ULONG>(SAR_OK));
    bytes e3 = e2;
    e3[0] ^= 1;
    EXPECT_NE(status(ecc_verify(device, &outside_blob, e3.data(), 32, &theirs)),
              static_cast<ULONG>(SAR_OK));
  }
}

// Signing and key generation must both fail once the login is dropped.
TEST_F(skf_sm2_on_token, private_key_commands_need_the_user_pin) {
  ECCPUBLICKEYBLOB key{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2, &key)), static_cast<ULONG>(SAR_OK));
  // The key pair is made first, while the PIN still counts, so the refusals below are not due to a
  // missing key.
  ASSERT_EQ(status(clear_secure_state(app)), static_cast<ULONG>(SAR_OK));
  const bytes e(32, 7);
  ECCSIGNATUREBLOB signature{};
  EXPECT_NE(status(ecc_sign_data(container, e.data(), 32, &signature)), static_cast<ULONG>(SAR_OK));
  EXPECT_NE(status(gen_ecc_key_pair(container, SGD_SM2, &key)), static_cast<ULONG>(SAR_OK));
  // The public key stays readable, and unchanged.
  const ECCPUBLICKEYBLOB still = exported(container, TRUE);
  // key was also the output argument of the refused generation, so a write to it would show here
  // too.
  EXPECT_EQ(std::memcmp(&still, &key, sizeof(key)), 0);
}

}  // namespace
}  // namespace zq5::skf

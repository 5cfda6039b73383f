// SPDX-License-Identifier: Apache-2.0
// The external SM2 key pair in the token's working memory, checked against OpenSSL.
#include <gtest/gtest.h>

#include "sm2_fixture.h"

namespace zq5::skf {
namespace {

using namespace sm2_test;

TEST_F(skf_sm2_on_token, the_external_key_pair_signs_and_decrypts_in_working_memory) {
  ECCPUBLICKEYBLOB public_key{};
  ECCPRIVATEKEYBLOB private_key{};
  ASSERT_EQ(status(gen_ext_ecc_key_pair(device, &public_key, &private_key)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(public_key.BitLen, 256U);
  EXPECT_EQ(private_key.BitLen, 256U);
  const pkey key = key_of(public_key);
  const bytes message = pattern(10, 1);
  // OpenSSL's e for this key and ID: SM3(Z || M), computed by the token's digest.
  const bytes e = signature_digest(device, public_key, k_default_id, message);
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(status(ext_ecc_sign(device, &private_key, e.data(), 32, &signature)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_TRUE(openssl_verifies(key.get(), k_default_id, message, der_signature(signature)));
  const bytes plain = pattern(48, 3);
  cipher_room theirs = cipher_from_der(openssl_encrypt(key.get(), plain));
  bytes out(48);
  ULONG length = 48;
  ASSERT_EQ(status(ext_ecc_decrypt(device, &private_key, theirs.get(), out.data(), &length)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(out, plain);
  // A buffer too small: the length, nothing copied, nothing sent.
  length = 47;
  bytes small(47, 0x11);
  EXPECT_EQ(status(ext_ecc_decrypt(device, &private_key, theirs.get(), small.data(), &length)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 48U);
  EXPECT_EQ(small, bytes(47, 0x11));
}

}  // namespace
}  // namespace zq5::skf

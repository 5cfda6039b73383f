// SPDX-License-Identifier: Apache-2.0
// An SM2 key pair made by OpenSSL, enveloped for the container and imported into it.
#include <gtest/gtest.h>

#include "sm2_fixture.h"

namespace zq5::skf {
namespace {

using namespace sm2_test;

TEST_F(skf_sm2_on_token, an_enveloped_openssl_key_signs_for_its_public_key) {
  ECCPUBLICKEYBLOB protector{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2, &protector)), static_cast<ULONG>(SAR_OK));
  const pkey protector_key = key_of(protector);
  const pkey imported(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  bytes d(32);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(imported.get(), OSSL_PKEY_PARAM_PRIV_KEY, &n), 1);
  BN_bn2binpad(n, d.data(), 32);
  BN_clear_free(n);
  bytes sm4_key(16);
  ASSERT_EQ(RAND_bytes(sm4_key.data(), 16), 1);

  // The SM4 key wrapped for the container's signing key, the private key under the SM4 key.
  cipher_room wrapped = cipher_from_der(openssl_encrypt(protector_key.get(), sm4_key));
  bytes storage(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
  auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
  envelope->Version = 1;
  envelope->ulSymmAlgID = SGD_SM4_ECB;
  envelope->ulBits = 256;
  const bytes encrypted = sm4_ecb(sm4_key, d, true);
  std::copy(encrypted.begin(), encrypted.end(), envelope->cbEncryptedPriKey + 32);
  envelope->PubKey = blob_of(imported.get());
  std::memcpy(&envelope->ECCCipherBlob, wrapped.get(),
              offsetof(ECCCIPHERBLOB, Cipher) + wrapped.get()->CipherLen);
  ASSERT_EQ(status(import_ecc_key_pair(container, envelope)), static_cast<ULONG>(SAR_OK));

  const ECCPUBLICKEYBLOB exchange = exported(container, FALSE);
  EXPECT_EQ(std::memcmp(&exchange, &envelope->PubKey, sizeof(exchange)), 0);
  const bytes message = pattern(77, 2);
  const bytes e = signature_digest(device, exchange, k_default_id, message);
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(status(ecc_sign_data_ex(container, 0, e.data(), 32, &signature)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_TRUE(openssl_verifies(imported.get(), k_default_id, message, der_signature(signature)));

  // A private key that is not the announced public key's is refused; the slot keeps its key.
  envelope->PubKey = protector;
  EXPECT_NE(status(import_ecc_key_pair(container, envelope)), static_cast<ULONG>(SAR_OK));
  const ECCPUBLICKEYBLOB still = exported(container, FALSE);
  EXPECT_EQ(std::memcmp(&still, &exchange, sizeof(still)), 0);
}

}  // namespace
}  // namespace zq5::skf

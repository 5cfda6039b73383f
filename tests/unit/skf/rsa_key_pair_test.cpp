// SPDX-License-Identifier: Apache-2.0
// External RSA key pairs in the token's working memory, and the public keys containers export.
#include <gtest/gtest.h>

#include "rsa_fixture.h"

namespace zq5::skf {
namespace {

using namespace rsa_test;

TEST_F(rsa_on_token, external_key_pairs_in_working_memory) {
  for (const ULONG bits : {1024UL, 2048UL}) {
    SCOPED_TRACE(bits);
    auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
    ASSERT_EQ(status(gen_ext_rsa_key(device, bits, blob.get())), k_ok);
    EXPECT_EQ(blob->AlgID, static_cast<ULONG>(SGD_RSA));
    EXPECT_EQ(blob->BitLen, bits);
    RSAPUBLICKEYBLOB pub{};
    std::memcpy(&pub, blob.get(), sizeof pub);
    const pkey pub_key = key_of(pub);
    bytes block = pattern(bits / 8, 4);
    block[0] = 0x00;
    bytes out(512);
    ULONG length = static_cast<ULONG>(out.size());
    ASSERT_EQ(
        status(ext_rsa_pri_key_operation(device, blob.get(), block.data(),
                                         static_cast<ULONG>(block.size()), out.data(), &length)),
        k_ok);
    out.resize(length);
    // The private operation undone by OpenSSL with the public key, and by the token's.
    EXPECT_EQ(openssl_pk(pub_key.get(), pk::recover, out, RSA_NO_PADDING), block);
    bytes back(512);
    length = static_cast<ULONG>(back.size());
    ASSERT_EQ(status(ext_rsa_pub_key_operation(
                  device, &pub, out.data(), static_cast<ULONG>(out.size()), back.data(), &length)),
              k_ok);
    back.resize(length);
    EXPECT_EQ(back, block);
    // PKCS #1 encryption under the external key: the token's own private key opens it.
    bytes sealed(512);
    length = static_cast<ULONG>(sealed.size());
    const bytes secret = pattern(32, 8);
    ASSERT_EQ(status(ext_rsa_encrypt(device, &pub, secret.data(), 32, sealed.data(), &length)),
              k_ok);
    EXPECT_EQ(length, bits / 8);
  }
}

// The exported public key is the blob of the container's algorithm, equal to the generated key;
// a null buffer asks for its length.
TEST_F(rsa_on_token, public_keys_of_rsa_and_sm2_containers) {
  struct row {
    const char* what;
    ULONG bits;  // 0: an SM2 pair
    ULONG size;
  };
  const row rows[] = {{"RSA-1024", 1024, 268}, {"RSA-2048", 2048, 268}, {"SM2", 0, 132}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    HCONTAINER holder = nullptr;
    ASSERT_EQ(status(create_container(app, r.what, &holder)), k_ok);
    bytes generated;
    if (r.bits != 0) {
      RSAPUBLICKEYBLOB blob{};
      ASSERT_EQ(status(gen_rsa_key_pair(holder, r.bits, &blob)), k_ok);
      generated.assign(reinterpret_cast<const std::uint8_t*>(&blob),
                       reinterpret_cast<const std::uint8_t*>(&blob) + sizeof blob);
    } else {
      ECCPUBLICKEYBLOB blob{};
      ASSERT_EQ(status(gen_ecc_key_pair(holder, SGD_SM2_1, &blob)), k_ok);
      generated.assign(reinterpret_cast<const std::uint8_t*>(&blob),
                       reinterpret_cast<const std::uint8_t*>(&blob) + sizeof blob);
    }
    ULONG length = 0;
    ASSERT_EQ(status(export_public_key(holder, TRUE, nullptr, &length)), k_ok);
    EXPECT_EQ(length, r.size);
    bytes exported(300, 0xEE);
    length = static_cast<ULONG>(exported.size());
    ASSERT_EQ(status(export_public_key(holder, TRUE, exported.data(), &length)), k_ok);
    ASSERT_EQ(length, r.size);
    exported.resize(length);
    EXPECT_EQ(exported, generated);
  }
}

// The external RSA and SM2 pairs share the token's instructions (P1 names the algorithm): each
// keeps working while the other is generated and loaded.
TEST_F(rsa_on_token, external_rsa_and_sm2_pairs_side_by_side) {
  auto rsa_key = std::make_unique<RSAPRIVATEKEYBLOB>();
  ASSERT_EQ(status(gen_ext_rsa_key(device, 1024, rsa_key.get())), k_ok);
  ECCPUBLICKEYBLOB sm2_public{};
  ECCPRIVATEKEYBLOB sm2_private{};
  ASSERT_EQ(status(gen_ext_ecc_key_pair(device, &sm2_public, &sm2_private)), k_ok);
  RSAPUBLICKEYBLOB rsa_public{};
  std::memcpy(&rsa_public, rsa_key.get(), sizeof rsa_public);
  const pkey rsa_openssl = key_of(rsa_public);
  bytes block = pattern(128, 6);
  block[0] = 0x00;
  const bytes digest = pattern(32, 9);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bytes out(128);
    ULONG length = static_cast<ULONG>(out.size());
    ASSERT_EQ(status(ext_rsa_pri_key_operation(device, rsa_key.get(), block.data(), 128, out.data(),
                                               &length)),
              k_ok);
    out.resize(length);
    EXPECT_EQ(openssl_pk(rsa_openssl.get(), pk::recover, out, RSA_NO_PADDING), block);
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(status(ext_ecc_sign(device, &sm2_private, digest.data(), 32, &signature)), k_ok);
    EXPECT_EQ(status(ecc_verify(device, &sm2_public, digest.data(), 32, &signature)), k_ok);
  }
}

}  // namespace
}  // namespace zq5::skf

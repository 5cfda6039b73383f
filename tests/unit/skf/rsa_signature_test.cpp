// SPDX-License-Identifier: Apache-2.0
// RSA signatures: the token's verify in OpenSSL, OpenSSL's verify on the token, and a flipped
// bit of signature or data is refused.
#include <gtest/gtest.h>

#include "rsa_fixture.h"

namespace zq5::skf {
namespace {

using namespace rsa_test;

TEST_F(rsa_on_token, signatures_verify_in_openssl_and_openssl_signatures_verify_here) {
  const bytes message = pattern(1000, 3);
  for (const ULONG bits : {1024UL, 2048UL}) {
    const RSAPUBLICKEYBLOB blob = generate(bits);
    ASSERT_EQ(blob.BitLen, bits);
    const pkey pub = key_of(blob);
    for (const char* md : {"SHA1", "SHA256"}) {
      SCOPED_TRACE(std::string(md) + " " + std::to_string(bits));
      // RSASignData pads what it is given: the DigestInfo built here.
      const bytes sig = sign(digest_info(md, message));
      ASSERT_EQ(sig.size(), bits / 8);
      EXPECT_TRUE(openssl_verifies(pub.get(), md, message, sig));
      // RSASignEx hashes on the token.
      bytes sig_ex(256);
      ULONG length = static_cast<ULONG>(sig_ex.size());
      const ULONG hash = std::strcmp(md, "SHA1") == 0 ? SGD_SHA1 : SGD_SHA256;
      ASSERT_EQ(
          status(rsa_sign_ex(container, 1, hash, message.data(), 200, sig_ex.data(), &length)),
          k_ok);
      sig_ex.resize(length);
      EXPECT_TRUE(
          openssl_verifies(pub.get(), md, bytes(message.begin(), message.begin() + 200), sig_ex));
      EXPECT_EQ(
          status(rsa_verify_ex(container, 1, hash, message.data(), 200, sig_ex.data(), length)),
          k_ok);
      const bytes di = digest_info(md, message);
      EXPECT_EQ(status(rsa_verify(device, &blob, di.data(), static_cast<ULONG>(di.size()),
                                  sig.data(), static_cast<ULONG>(sig.size()))),
                k_ok);
      EXPECT_EQ(status(ext_rsa_verify(device, &blob, hash, message.data(),
                                      static_cast<ULONG>(message.size()), sig.data(),
                                      static_cast<ULONG>(sig.size()))),
                k_ok);
      // Any flipped bit, of signature or data, is refused.
      for (const std::size_t at : {std::size_t{0}, sig.size() / 2, sig.size() - 1}) {
        bytes bad = sig;
        bad[at] ^= 0x01;
        EXPECT_NE(status(rsa_verify(device, &blob, di.data(), static_cast<ULONG>(di.size()),
                                    bad.data(), static_cast<ULONG>(bad.size()))),
                  k_ok);
      }
      bytes bad_message = message;
      bad_message[999] ^= 0x80;
      EXPECT_NE(status(ext_rsa_verify(device, &blob, hash, bad_message.data(),
                                      static_cast<ULONG>(bad_message.size()), sig.data(),
                                      static_cast<ULONG>(sig.size()))),
                k_ok);
    }
    // SM3, which OpenSSL's digest signing refuses with RSA: the recovered block is the
    // DigestInfo built here.
    const bytes sm3_info = digest_info("SM3", message);
    const bytes sig = sign(sm3_info);
    EXPECT_EQ(openssl_pk(pub.get(), pk::recover, sig, RSA_PKCS1_PADDING), sm3_info);
    EXPECT_EQ(status(ext_rsa_verify(device, &blob, SGD_SM3, message.data(),
                                    static_cast<ULONG>(message.size()), sig.data(),
                                    static_cast<ULONG>(sig.size()))),
              k_ok);
  }
  // OpenSSL's own signature, with an OpenSSL key, verified through the token.
  const pkey other = make_key(1024);
  const RSAPUBLICKEYBLOB other_blob = public_blob_of(other.get());
  const bytes theirs = openssl_sign(other.get(), "SHA256", message);
  EXPECT_EQ(status(ext_rsa_verify(device, &other_blob, SGD_SHA256, message.data(),
                                  static_cast<ULONG>(message.size()), theirs.data(),
                                  static_cast<ULONG>(theirs.size()))),
            k_ok);
}

}  // namespace
}  // namespace zq5::skf

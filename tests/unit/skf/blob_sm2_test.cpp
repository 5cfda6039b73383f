// SPDX-License-Identifier: Apache-2.0
// The SM2 curve table and the identity-digest input, checked against OpenSSL's SM2.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "skf/blob_formats.h"

namespace zq5::skf {
namespace {

using bytes = std::vector<std::uint8_t>;

// Lets unique_ptr release the BIGNUMs even when a failed ASSERT returns from the test early.
struct bn_deleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;

// OpenSSL drops leading zero bytes from a number, so the value is padded on the left to exactly 32
// bytes to compare with the fixed-width table. A number too large for 32 bytes makes the call
// return -1 and fails the check. EXPECT is used because ASSERT cannot return from a non-void
// function.
bytes bn32(const BIGNUM* bn) {
  bytes out(32);
  EXPECT_EQ(32, BN_bn2binpad(bn, out.data(), 32));
  return out;
}

bytes arr(const std::array<std::uint8_t, 32>& a) {
  return bytes(a.begin(), a.end());
}

TEST(blob_sm2, curve_table_matches_openssl) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                            EC_GROUP_free);
  ASSERT_TRUE(group);
  bn_ptr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  ASSERT_EQ(1, EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr));
  // The generator and, further down, the order are get0 pointers that still belong to the group,
  // so they must not be put in a bn_ptr.
  ASSERT_EQ(1, EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()),
                                               x.get(), y.get(), nullptr));
  EXPECT_EQ(arr(sm2_curve.p), bn32(p.get()));
  EXPECT_EQ(arr(sm2_curve.a), bn32(a.get()));
  EXPECT_EQ(arr(sm2_curve.b), bn32(b.get()));
  EXPECT_EQ(arr(sm2_curve.n), bn32(EC_GROUP_get0_order(group.get())));
  EXPECT_EQ(arr(sm2_curve.gx), bn32(x.get()));
  EXPECT_EQ(arr(sm2_curve.gy), bn32(y.get()));
}

// Used twice per check below: first over the identity input to get Z, then over Z followed by the
// message.
bytes sm3(const bytes& data) {
  bytes out(32);
  unsigned int n = 0;
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr));
  return out;
}

struct pkey_deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pctx_deleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct mctx_deleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// OpenSSL signs a message with SM2 and an ID, folding Z in itself; the digest SM3(Z || M) that we
// build from sm2_z_input must verify that signature.
TEST(blob_sm2, z_input_gives_the_digest_openssl_signs) {
  std::unique_ptr<EVP_PKEY, pkey_deleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(key);
  std::uint8_t point[65];
  std::size_t point_length = 0;
  ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                               sizeof(point), &point_length));
  ASSERT_EQ(point_length, 65u);
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  // The octet string is one format byte, then X at offset 1 and Y at offset 33. The blob keeps
  // each 32-byte value in the last half of its coordinate field, hence the + 32.
  std::memcpy(blob.XCoordinate + 32, point + 1, 32);
  std::memcpy(blob.YCoordinate + 32, point + 33, 32);

  const std::string message = "message digest";
  for (const std::string id : {"1234567812345678", "", "ALICE123@YAHOO.COM"}) {
    SCOPED_TRACE(id);
    std::unique_ptr<EVP_MD_CTX, mctx_deleter> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* sign_ctx = EVP_PKEY_CTX_new(key.get(), nullptr);  // owned by md after set
    // The ID has to be in place before EVP_DigestSignInit and the signing call, because it goes
    // into Z, which is hashed ahead of the message.
    ASSERT_EQ(1, EVP_PKEY_CTX_set1_id(sign_ctx, id.data(), id.size()));
    EVP_MD_CTX_set_pkey_ctx(md.get(), sign_ctx);
    ASSERT_EQ(1, EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()));
    // An SM2 signature is DER encoded and varies in length; 80 bytes leave room for two 32-byte
    // integers with their headers, and the real length is applied after signing.
    bytes signature(80);
    std::size_t signature_length = signature.size();
    ASSERT_EQ(
        1, EVP_DigestSign(md.get(), signature.data(), &signature_length,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()));
    signature.resize(signature_length);
    // EVP_MD_CTX_set_pkey_ctx leaves ownership with the caller, so md will not free this context.
    // It is released here, once signing no longer needs it.
    EVP_PKEY_CTX_free(sign_ctx);

    auto verifies = [&](const std::string& claimed_id) {
      bytes z_in;
      EXPECT_EQ(blob_ok, sm2_z_input(bytes(claimed_id.begin(), claimed_id.end()), blob, z_in));
      bytes e_in = sm3(z_in);
      e_in.insert(e_in.end(), message.begin(), message.end());
      const bytes e = sm3(e_in);
      std::unique_ptr<EVP_PKEY_CTX, pctx_deleter> verify(EVP_PKEY_CTX_new(key.get(), nullptr));
      EXPECT_EQ(1, EVP_PKEY_verify_init(verify.get()));
      // EVP_PKEY_verify takes a finished digest and adds no ID of its own, so the result depends
      // on the Z built from claimed_id.
      return EVP_PKEY_verify(verify.get(), signature.data(), signature.size(), e.data(),
                             e.size()) == 1;
    };
    EXPECT_TRUE(verifies(id));
    // The counter-check: one extra character changes Z and thus the digest, so the signature must
    // fail. Without it, an ID that was ignored on both sides would go unnoticed.
    EXPECT_FALSE(verifies(id + "x"));
  }
}

}  // namespace
}  // namespace zq5::skf

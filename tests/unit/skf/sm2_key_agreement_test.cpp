// SPDX-License-Identifier: Apache-2.0
// SM2 key agreement between two tokens, and between the token and a peer outside any token.
#include <gtest/gtest.h>

#include "sm2_fixture.h"

namespace zq5::skf {
namespace {

using namespace sm2_test;

// ---- The key exchange of GB/T 32918.3 worked step by step on OpenSSL's group arithmetic, as a
// peer outside any token would: the token must meet it without sharing a line of code. ----

struct bn_free {
  // The number is zeroed before it is freed, because this one deleter also releases
  // outside_party's secret scalars d and r.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn = std::unique_ptr<BIGNUM, bn_free>;
struct point_free {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using ec_point = std::unique_ptr<EC_POINT, point_free>;
struct group_free {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

// The group is built on the first call and kept in a static, so the callers share one object. They
// borrow the pointer and must not free it.
const EC_GROUP* sm2_group() {
  static const std::unique_ptr<EC_GROUP, group_free> group(EC_GROUP_new_by_curve_name(NID_sm2));
  return group.get();
}

// SM3 gives 32 bytes, which fixes the buffer size; n receives the length written and is not looked
// at again.
bytes sm3(const bytes& in) {
  bytes out(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr), 1);
  return out;
}

// Pads on the left with zeros to 32 bytes, so a value with leading zero bytes still takes its full
// width in the hash input. The number 1 becomes 31 zero bytes and 01.
void append32(bytes& out, const BIGNUM* v) {
  bytes b(32);
  BN_bn2binpad(v, b.data(), 32);
  out.insert(out.end(), b.begin(), b.end());
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), ENTL the ID's length in bits.
bytes identity_digest(const bytes& id, const ECCPUBLICKEYBLOB& key) {
  // p comes along with a and b from the same call but does not enter the hash.
  const bn p(BN_new());
  const bn a(BN_new());
  const bn b(BN_new());
  const bn gx(BN_new());
  const bn gy(BN_new());
  EXPECT_EQ(EC_GROUP_get_curve(sm2_group(), p.get(), a.get(), b.get(), nullptr), 1);
  EXPECT_EQ(EC_POINT_get_affine_coordinates(sm2_group(), EC_GROUP_get0_generator(sm2_group()),
                                            gx.get(), gy.get(), nullptr),
            1);
  // The bit length goes in as two big-endian bytes: "alice" is 5 bytes, 40 bits, so 00 28. Two
  // bytes reach 65535 bits, so an ID may be at most 8191 bytes long.
  const std::size_t bits = id.size() * 8;
  bytes in = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  in.insert(in.end(), id.begin(), id.end());
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) append32(in, v);
  // A coordinate field is 64 bytes with the 256-bit value right-aligned, so the value is bytes 32
  // to 63.
  in.insert(in.end(), key.XCoordinate + 32, key.XCoordinate + 64);
  in.insert(in.end(), key.YCoordinate + 32, key.YCoordinate + 64);
  return sm3(in);
}

// OpenSSL refuses coordinates that do not satisfy the curve equation, so the expectation here also
// checks that a blob from the token is a point on the curve.
ec_point point_of(const ECCPUBLICKEYBLOB& blob) {
  const bn x(BN_bin2bn(blob.XCoordinate + 32, 32, nullptr));
  const bn y(BN_bin2bn(blob.YCoordinate + 32, 32, nullptr));
  ec_point point(EC_POINT_new(sm2_group()));
  EXPECT_EQ(EC_POINT_set_affine_coordinates(sm2_group(), point.get(), x.get(), y.get(), nullptr),
            1);
  return point;
}

// The reverse of point_of. The point at infinity has no affine coordinates, so passing it fails
// the expectation.
ECCPUBLICKEYBLOB blob_of_point(const EC_POINT* point) {
  const bn x(BN_new());
  const bn y(BN_new());
  EXPECT_EQ(EC_POINT_get_affine_coordinates(sm2_group(), point, x.get(), y.get(), nullptr), 1);
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  BN_bn2binpad(x.get(), blob.XCoordinate + 32, 32);
  BN_bn2binpad(y.get(), blob.YCoordinate + 32, 32);
  return blob;
}

// x̄ = 2^w + (x & (2^w - 1)), w = ceil(ceil(log2 n) / 2) - 1 = 127.
bn x_bar(const ECCPUBLICKEYBLOB& point) {
  bn v(BN_bin2bn(point.XCoordinate + 32, 32, nullptr));
  // Bits 0 to 126 of x stay and bit 127 is then set, so the result lies between 2^127 and 2^128 -
  // 1. If the low 16 bytes of x are 00 ... 05, the result is 80 00 ... 05.
  EXPECT_EQ(BN_mask_bits(v.get(), 127), 1);
  EXPECT_EQ(BN_set_bit(v.get(), 127), 1);
  return v;
}

// KDF(Z, klen): SM3(Z || ct) for ct = 1, 2, ... (32 bits, big-endian), cut to klen bytes.
bytes sm3_kdf(const bytes& z, std::size_t length) {
  // A round adds 32 bytes. For the 16 bytes of an SM4 key one round runs and is cut in half; 48
  // bytes would take two rounds, 64 bytes cut to 48. A length of 0 hashes nothing and returns an
  // empty vector.
  bytes out;
  for (std::uint32_t ct = 1; out.size() < length; ++ct) {
    bytes in = z;
    for (const int shift : {24, 16, 8, 0}) in.push_back(static_cast<std::uint8_t>(ct >> shift));
    const bytes h = sm3(in);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(length);
  return out;
}

// One side held outside the token: d and P = [d]G, r and R = [r]G.
struct outside_party {
  // Draws the long-term and the temporary scalar and derives both public blobs, so an object is
  // ready to play either role once constructed.
  outside_party() {
    const BIGNUM* order = EC_GROUP_get0_order(sm2_group());
    for (BIGNUM* v : {d.get(), r.get()}) {
      do {
        // The draw covers 0 to n - 1, and the loop repeats on 0, which leaves 1 to n - 1. A zero
        // scalar would give the point at infinity as public key.
        EXPECT_EQ(BN_priv_rand_range(v, order), 1);
      } while (BN_is_zero(v) != 0);
    }
    const ec_point p(EC_POINT_new(sm2_group()));
    const ec_point big_r(EC_POINT_new(sm2_group()));
    // With the scalar in the third argument and no other point, EC_POINT_mul multiplies the
    // generator.
    EXPECT_EQ(EC_POINT_mul(sm2_group(), p.get(), d.get(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EC_POINT_mul(sm2_group(), big_r.get(), r.get(), nullptr, nullptr, nullptr), 1);
    key = blob_of_point(p.get());
    temporary = blob_of_point(big_r.get());
  }

  // t = (d + x̄ · r) mod n; V = [h · t](P' + [x̄'] R'), h = 1; K = KDF(xV || yV || ZA || ZB).
  bytes shared(const ECCPUBLICKEYBLOB& peer, const ECCPUBLICKEYBLOB& peer_temporary,
               const bytes& z_initiator, const bytes& z_responder, std::size_t length) const {
    // The two Z values are ordered by role, initiator first, not by whose they are. Both sides
    // must hash them in the same order, so the caller swaps them when the roles change.
    const BIGNUM* order = EC_GROUP_get0_order(sm2_group());
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    const bn t(BN_new());
    // x̄ is taken here from this side's own temporary key, and below from the peer's.
    EXPECT_EQ(BN_mod_mul(t.get(), x_bar(temporary).get(), r.get(), order, ctx.get()), 1);
    EXPECT_EQ(BN_mod_add(t.get(), t.get(), d.get(), order, ctx.get()), 1);
    const ec_point sum(EC_POINT_new(sm2_group()));
    const ec_point v(EC_POINT_new(sm2_group()));
    // With a null third argument the generator plays no part: this is the peer's temporary point
    // times its x̄.
    EXPECT_EQ(EC_POINT_mul(sm2_group(), sum.get(), nullptr, point_of(peer_temporary).get(),
                           x_bar(peer_temporary).get(), ctx.get()),
              1);
    EXPECT_EQ(EC_POINT_add(sm2_group(), sum.get(), sum.get(), point_of(peer).get(), ctx.get()), 1);
    EXPECT_EQ(EC_POINT_mul(sm2_group(), v.get(), nullptr, sum.get(), t.get(), ctx.get()), 1);
    // Checked before the conversion below, since infinity has no coordinates to hash.
    EXPECT_EQ(EC_POINT_is_at_infinity(sm2_group(), v.get()), 0);
    const ECCPUBLICKEYBLOB shared_point = blob_of_point(v.get());
    bytes in(shared_point.XCoordinate + 32, shared_point.XCoordinate + 64);
    in.insert(in.end(), shared_point.YCoordinate + 32, shared_point.YCoordinate + 64);
    in.insert(in.end(), z_initiator.begin(), z_initiator.end());
    in.insert(in.end(), z_responder.begin(), z_responder.end());
    return sm3_kdf(in, length);
  }

  // The initialisers allocate both numbers before the constructor body runs, which is why the body
  // can draw straight into them.
  bn d{BN_secure_new()};
  bn r{BN_secure_new()};
  ECCPUBLICKEYBLOB key{};
  ECCPUBLICKEYBLOB temporary{};
};

// Runs the exchange with the fixture's token as initiator and a second one as responder, then
// compares the keys by what they encrypt, since the test holds handles and not key values.
TEST_F(skf_sm2_on_token, two_tokens_agree_on_a_key_that_crosses_between_them) {
  DEVHANDLE device_b = nullptr;
  HAPPLICATION app_b = nullptr;
  HCONTAINER container_b = nullptr;
  open("Q5SM2B01", device_b, app_b, container_b);
  // Each side's exchange key pair.
  ECCPUBLICKEYBLOB exchange_a{};
  ECCPUBLICKEYBLOB exchange_b{};
  for (auto [cont, blob] :
       {std::pair{container, &exchange_a}, std::pair{container_b, &exchange_b}}) {
    // The pairs are made in OpenSSL and imported, so the blobs passed later as peer keys are known
    // to this test without an export.
    const pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    *blob = blob_of(k.get());
    ECCPRIVATEKEYBLOB p = private_blob_of(k.get());
    ASSERT_EQ(status(import_ext_ecc_key_pair(cont, 0, blob, &p)), static_cast<ULONG>(SAR_OK));
  }
  const bytes id_a = {'a', 'l', 'i', 'c', 'e'};
  const bytes id_b = {'b', 'o', 'b'};
  ECCPUBLICKEYBLOB temporary_a{};
  HANDLE agreement = nullptr;
  // The order is fixed by the data: A's temporary key must exist before B can answer, and B's
  // answer is what A needs to finish. The handle keeps A's half open in between.
  ASSERT_EQ(status(generate_agreement_data(container, SGD_SM4_ECB, &temporary_a, id_a.data(),
                                           static_cast<ULONG>(id_a.size()), &agreement)),
            static_cast<ULONG>(SAR_OK));
  ECCPUBLICKEYBLOB temporary_b{};
  HANDLE key_b = nullptr;
  // The responder has everything it needs, so it gets its temporary key and its session key in one
  // call. Its own ID goes first, then the initiator's.
  ASSERT_EQ(
      status(generate_agreement_data_and_key(
          container_b, SGD_SM4_ECB, &exchange_a, &temporary_a, &temporary_b, id_b.data(),
          static_cast<ULONG>(id_b.size()), id_a.data(), static_cast<ULONG>(id_a.size()), &key_b)),
      static_cast<ULONG>(SAR_OK));
  HANDLE key_a = nullptr;
  ASSERT_EQ(status(generate_key_with_ecc(agreement, &exchange_b, &temporary_b, id_b.data(),
                                         static_cast<ULONG>(id_b.size()), &key_a)),
            static_cast<ULONG>(SAR_OK));
  // 32 bytes make two SM4 blocks.
  const bytes block = pattern(32, 4);
  const bytes sealed = encrypt_block(key_a, block);
  EXPECT_NE(sealed, block);
  EXPECT_EQ(encrypt_block(key_b, block), sealed);
  // Another ID on one side gives another key.
  HANDLE agreement2 = nullptr;
  // The second run overwrites temporary_a and temporary_b, so from here on they belong to
  // agreement2.
  ASSERT_EQ(status(generate_agreement_data(container, SGD_SM4_ECB, &temporary_a, id_a.data(),
                                           static_cast<ULONG>(id_a.size()), &agreement2)),
            static_cast<ULONG>(SAR_OK));
  HANDLE key_b2 = nullptr;
  // B is told that the initiator is "bob" while A used "alice". The initiator's Z then differs
  // between the sides, and so does the KDF input. Both calls still succeed; the mismatch shows
  // only in the ciphertexts.
  ASSERT_EQ(
      status(generate_agreement_data_and_key(
          container_b, SGD_SM4_ECB, &exchange_a, &temporary_a, &temporary_b, id_b.data(),
          static_cast<ULONG>(id_b.size()), id_b.data(), static_cast<ULONG>(id_b.size()), &key_b2)),
      static_cast<ULONG>(SAR_OK));
  HANDLE key_a2 = nullptr;
  ASSERT_EQ(status(generate_key_with_ecc(agreement2, &exchange_b, &temporary_b, id_b.data(),
                                         static_cast<ULONG>(id_b.size()), &key_a2)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_NE(encrypt_block(key_b2, block), encrypt_block(key_a2, block));
  // The agreement handle closes like a session key; a container handle is no agreement.
  EXPECT_EQ(status(close_handle(agreement)), static_cast<ULONG>(SAR_OK));
  // The container handle is live but of another kind, so this checks the handle's type and not
  // just its existence.
  EXPECT_EQ(status(generate_key_with_ecc(container, &exchange_b, &temporary_b, id_b.data(),
                                         static_cast<ULONG>(id_b.size()), &key_a)),
            static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(skf_sm2_on_token, the_token_agrees_with_a_peer_in_plain_openssl_arithmetic_in_either_role) {
  // The container's exchange key pair, as the token reports it.
  const pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ECCPUBLICKEYBLOB own_blob = blob_of(own.get());
  ECCPRIVATEKEYBLOB own_private = private_blob_of(own.get());
  ASSERT_EQ(status(import_ext_ecc_key_pair(container, 0, &own_blob, &own_private)),
            static_cast<ULONG>(SAR_OK));
  // Read back from the token, so the outside computation uses the key that the token itself
  // announces.
  const ECCPUBLICKEYBLOB token_key = exported(container, FALSE);
  const bytes token_id = {'t', 'o', 'k', 'e', 'n'};
  const bytes outside_id = k_default_id;
  const bytes block = pattern(48, 21);

  {
    SCOPED_TRACE("token initiates");
    const outside_party outside;
    ECCPUBLICKEYBLOB token_temporary{};
    HANDLE agreement = nullptr;
    ASSERT_EQ(
        status(generate_agreement_data(container, SGD_SM4_ECB, &token_temporary, token_id.data(),
                                       static_cast<ULONG>(token_id.size()), &agreement)),
        static_cast<ULONG>(SAR_OK));
    HANDLE key = nullptr;
    ASSERT_EQ(
        status(generate_key_with_ecc(agreement, &outside.key, &outside.temporary, outside_id.data(),
                                     static_cast<ULONG>(outside_id.size()), &key)),
        static_cast<ULONG>(SAR_OK));
    // The token initiates, so its Z comes first. The result is the raw 16-byte SM4 key, which the
    // token side holds only behind a handle.
    const bytes value =
        outside.shared(token_key, token_temporary, identity_digest(token_id, token_key),
                       identity_digest(outside_id, outside.key), 16);
    const bytes sealed = encrypt_block(key, block);
    EXPECT_NE(sealed, block);
    EXPECT_EQ(sm4_ecb(value, sealed, false), block);
  }
  {
    SCOPED_TRACE("token responds");
    const outside_party outside;
    ECCPUBLICKEYBLOB token_temporary{};
    HANDLE key = nullptr;
    ASSERT_EQ(status(generate_agreement_data_and_key(
                  container, SGD_SM4_ECB, &outside.key, &outside.temporary, &token_temporary,
                  token_id.data(), static_cast<ULONG>(token_id.size()), outside_id.data(),
                  static_cast<ULONG>(outside_id.size()), &key)),
              static_cast<ULONG>(SAR_OK));
    // The roles are swapped, so the outside party's Z now comes first.
    const bytes value =
        outside.shared(token_key, token_temporary, identity_digest(outside_id, outside.key),
                       identity_digest(token_id, token_key), 16);
    // Here OpenSSL encrypts and the token decrypts, the opposite direction to the first block.
    const bytes sealed = sm4_ecb(value, block, true);
    EXPECT_EQ(decrypt_block(key, sealed), block);
  }
}

}  // namespace
}  // namespace zq5::skf

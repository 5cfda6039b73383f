// SPDX-License-Identifier: Apache-2.0
#include "core/sm2_engine.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

namespace zq5::vtoken::sm2 {
namespace {

// Carries out SM2 signing, encryption and key exchange on top of OpenSSL, with fixed 32-byte
// big-endian numbers on the caller's side. Signatures and ciphertexts pass through a small DER
// writer and reader, because OpenSSL takes and gives them in DER. Points from the caller are
// checked against the curve before they become keys or enter a computation. The key exchange is
// computed directly with curve arithmetic and a key derivation over SM3. Failures come back as
// nullptr, nullopt or false, and the owning pointers release what was allocated up to then.
struct bn_free {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
struct ctx_free {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_free>;
struct group_free {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
// Uses the clearing form of free because a point can be secret, as the shared point of a key
// exchange is.
struct point_free {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using point_ptr = std::unique_ptr<EC_POINT, point_free>;
struct bn_ctx_free {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct bld_free {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct params_free {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Built once on first use and shared by all later calls. The static keeps ownership, so callers
// must not free the result.
const EC_GROUP* curve() {
  static const std::unique_ptr<EC_GROUP, group_free> group(EC_GROUP_new_by_curve_name(NID_sm2));
  return group.get();
}

// Reads the bytes as a big-endian number; nullptr when OpenSSL cannot allocate it, which callers
// check before use.
bn_ptr number(std::span<const std::uint8_t> bytes) {
  return bn_ptr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Pads with leading zeros to exactly 32 bytes, so the number 5 becomes 31 zero bytes and 05. A
// number too large for 32 bytes gives false instead of being cut.
bool to_32(const BIGNUM* n, std::span<std::uint8_t, 32> out) {
  return BN_bn2binpad(n, out.data(), 32) == 32;
}

// The uncompressed point form: the byte 04, x at offsets 1 to 32 and y at 33 to 64.
std::array<std::uint8_t, 65> encoded(const point& p) {
  std::array<std::uint8_t, 65> out{};
  out[0] = 0x04;
  std::copy(p.x.begin(), p.x.end(), out.begin() + 1);
  std::copy(p.y.begin(), p.y.end(), out.begin() + 33);
  return out;
}

// Builds a key from its raw parts. A null d gives a public key, and the selection must match that
// choice. The builder keeps a reference to d until the parameters are made, so d must live through
// this call. No check of the point happens here; callers pass one already known to be on the
// curve.
pkey_ptr from_params(int selection, const std::span<const std::uint8_t> public_octets,
                     const BIGNUM* d) {
  std::unique_ptr<OSSL_PARAM_BLD, bld_free> build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_octets.data(),
                                       public_octets.size()) != 1 ||
      (d != nullptr && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, params_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    return nullptr;
  }
  return pkey_ptr(key);
}

// Turns coordinates into a curve point, or nullptr when they do not satisfy the curve equation.
// Points supplied from outside go through here, since arithmetic on a point off the curve could
// reveal bits of a private number.
point_ptr ec_point(const point& p) {
  point_ptr out(EC_POINT_new(curve()));
  const bn_ptr x = number(p.x);
  const bn_ptr y = number(p.y);
  if (!out || !x || !y ||
      EC_POINT_set_affine_coordinates(curve(), out.get(), x.get(), y.get(), nullptr) != 1 ||
      EC_POINT_is_on_curve(curve(), out.get(), nullptr) != 1) {
    return nullptr;
  }
  return out;
}

// The point at infinity has no affine coordinates and is refused, so a true result means that out
// holds a real point.
bool coordinates_of(const EC_POINT* p, point& out) {
  const bn_ptr x(BN_new());
  const bn_ptr y(BN_new());
  return x && y && EC_POINT_is_at_infinity(curve(), p) == 0 &&
         EC_POINT_get_affine_coordinates(curve(), p, x.get(), y.get(), nullptr) == 1 &&
         to_32(x.get(), out.x) && to_32(y.get(), out.y);
}

// ---- The DER form OpenSSL gives and takes: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3,
// OCTET STRING C2 } ----

void der_length(std::vector<std::uint8_t>& out, std::size_t n) {
  // Lengths below 128 take one byte. Longer ones take a count byte with the high bit set, then the
  // length, high byte first: 300 becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::vector<std::uint8_t> digits;
  for (; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

void der_item(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> v) {
  out.push_back(tag);
  der_length(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

void der_integer(std::vector<std::uint8_t>& out, std::span<const std::uint8_t, 32> v) {
  // DER wants the shortest form, so leading zeros go, but the last byte stays even when it is
  // zero: the number 0 is written as 02 01 00.
  std::size_t skip = 0;
  while (skip + 1 < v.size() && v[skip] == 0) ++skip;
  std::vector<std::uint8_t> body;
  // A set high bit would make the INTEGER negative, so a zero byte goes in front: the number 0x80
  // is written as 02 02 00 80.
  if ((v[skip] & 0x80) != 0) body.push_back(0);
  body.insert(body.end(), v.begin() + static_cast<std::ptrdiff_t>(skip), v.end());
  der_item(out, 0x02, body);
}

// One item of the expected tag; advances `at`.
bool der_read(std::span<const std::uint8_t> in, std::size_t& at, std::uint8_t tag,
              std::span<const std::uint8_t>& value) {
  // The subtraction cannot wrap, because `at` starts at 0 and moves only after a check that enough
  // bytes remain.
  if (in.size() - at < 2 || in[at] != tag) return false;
  std::size_t n = in[at + 1];
  at += 2;
  if (n >= 0x80) {
    // The low seven bits count the length bytes: 82 01 2C means two bytes and a length of 300.
    // Zero length bytes, the indefinite form, and more than three are refused.
    const std::size_t digits = n & 0x7F;
    if (digits == 0 || digits > 3 || in.size() - at < digits) return false;
    n = 0;
    for (std::size_t i = 0; i < digits; ++i) n = n << 8 | in[at + i];
    at += digits;
  }
  if (in.size() - at < n) return false;
  value = in.subspan(at, n);
  at += n;
  return true;
}

// Undoes der_integer: drops the sign byte and leading zeros, then right-aligns the rest in 32
// zeroed bytes. More than 32 significant bytes are refused, while an empty value reads as zero.
bool der_integer_32(std::span<const std::uint8_t> v, coordinate& out) {
  while (!v.empty() && v.front() == 0) v = v.subspan(1);
  if (v.size() > 32) return false;
  out.fill(0);
  std::copy(v.begin(), v.end(), out.end() - static_cast<std::ptrdiff_t>(v.size()));
  return true;
}

// The items go into the body first, because the outer SEQUENCE needs their total length before its
// content.
std::vector<std::uint8_t> to_der(const ciphertext& c) {
  std::vector<std::uint8_t> body;
  der_integer(body, c.c1.x);
  der_integer(body, c.c1.y);
  der_item(body, 0x04, c.hash);
  der_item(body, 0x04, c.c2);
  std::vector<std::uint8_t> out;
  der_item(out, 0x30, body);
  return out;
}

std::optional<ciphertext> from_der(std::span<const std::uint8_t> der) {
  std::size_t at = 0;
  std::span<const std::uint8_t> body;
  // The SEQUENCE must span the whole input; bytes after it make the ciphertext malformed.
  if (!der_read(der, at, 0x30, body) || at != der.size()) return std::nullopt;
  std::size_t in = 0;
  std::span<const std::uint8_t> x;
  std::span<const std::uint8_t> y;
  std::span<const std::uint8_t> hash;
  std::span<const std::uint8_t> c2;
  ciphertext c;
  // All four items must come in this order and use up the body, and the hash must be exactly 32
  // bytes, or the copy below would overrun its array.
  if (!der_read(body, in, 0x02, x) || !der_read(body, in, 0x02, y) ||
      !der_read(body, in, 0x04, hash) || !der_read(body, in, 0x04, c2) || in != body.size() ||
      hash.size() != 32 || !der_integer_32(x, c.c1.x) || !der_integer_32(y, c.c1.y)) {
    return std::nullopt;
  }
  std::copy(hash.begin(), hash.end(), c.hash.begin());
  c.c2.assign(c2.begin(), c2.end());
  return c;
}

// x̄ = 2^w + (x mod 2^w), w = 127 for the 256-bit order.
bn_ptr x_bar(const coordinate& x) {
  bn_ptr n = number(x);
  // Keeping the low 127 bits and then setting bit 127 gives a value from 2^127 to 2^128 - 1.
  if (!n || BN_mask_bits(n.get(), 127) != 1 || BN_set_bit(n.get(), 127) != 1) return nullptr;
  return n;
}

// KDF of GB/T 32918.4 over SM3: H(Z || 1) || H(Z || 2) || ..., cut to length.
std::optional<std::vector<std::uint8_t>> kdf(std::span<const std::uint8_t> z, std::size_t length) {
  std::vector<std::uint8_t> out;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SM3", nullptr),
                                                     &EVP_MD_free);
  if (!md) return std::nullopt;
  // Each round adds up to 32 bytes, and the last is cut to what is still needed: a length of 48
  // takes all of block 1 and 16 bytes of block 2. A length of 0 gives an empty result.
  for (std::uint32_t counter = 1; out.size() < length; ++counter) {
    // The counter is hashed as four bytes, high byte first, whatever the byte order of the
    // machine.
    const std::uint8_t ct[4] = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 32> h{};
    unsigned int h_length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), z.data(), z.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), ct, sizeof(ct)) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), h.data(), &h_length) != 1 || h_length != h.size()) {
      return std::nullopt;
    }
    out.insert(out.end(), h.begin(),
               h.begin() + static_cast<std::ptrdiff_t>(std::min(h.size(), length - out.size())));
    OPENSSL_cleanse(h.data(), h.size());
  }
  return out;
}

}  // namespace

pkey_ptr generate() {
  return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

// Checks the point before building the key, so coordinates off the curve give nullptr.
pkey_ptr public_key(const point& p) {
  if (!ec_point(p)) return nullptr;
  const auto octets = encoded(p);
  return from_params(EVP_PKEY_PUBLIC_KEY, octets, nullptr);
}

pkey_ptr private_key(std::span<const std::uint8_t, 32> d) {
  const bn_ptr n = number(d);
  // Valid private numbers run from 1 to n - 2 for the order n. With n - 1, the 1 + d that signing
  // has to invert would be 0 modulo n, so the limit is the order less one and is itself excluded.
  const bn_ptr limit(BN_dup(EC_GROUP_get0_order(curve())));
  if (!n || !limit || BN_sub_word(limit.get(), 1) != 1 || BN_is_zero(n.get()) == 1 ||
      BN_cmp(n.get(), limit.get()) >= 0) {
    return nullptr;
  }
  const point_ptr q(EC_POINT_new(curve()));
  point p;
  // The public point is d times the generator; OpenSSL gets both halves so that the result is a
  // complete key pair.
  if (!q || EC_POINT_mul(curve(), q.get(), n.get(), nullptr, nullptr, nullptr) != 1 ||
      !coordinates_of(q.get(), p)) {
    return nullptr;
  }
  const auto octets = encoded(p);
  return from_params(EVP_PKEY_KEYPAIR, octets, n.get());
}

std::optional<point> public_point(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Ownership is taken before the result is tested, so x is still freed when reading y has failed.
  const bn_ptr hold_x(x);
  const bn_ptr hold_y(y);
  point p;
  if (!got || !to_32(x, p.x) || !to_32(y, p.y)) return std::nullopt;
  return p;
}

// Writes the secret into the caller's buffer, which the caller has to wipe; only the temporary
// number is cleared here.
bool private_number(EVP_PKEY* key, std::span<std::uint8_t, 32> d) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &n) != 1) return false;
  const bn_ptr hold(n);
  return to_32(n, d);
}

bool is_sm2(EVP_PKEY* key) {
  return key != nullptr && EVP_PKEY_is_a(key, "SM2") == 1;
}

// Signs e as it stands, without hashing, so the caller must pass the finished digest. OpenSSL's
// DER answer is taken apart into r and s, each padded to 32 bytes.
std::optional<std::array<std::uint8_t, 64>> sign(EVP_PKEY* key, std::span<const std::uint8_t> e) {
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Room enough for the largest signature: two integers of 33 bytes with 2-byte headers make 70,
  // and the SEQUENCE header makes 72.
  std::array<std::uint8_t, 80> der{};
  std::size_t length = der.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der.data(), &length, e.data(), e.size()) != 1) {
    return std::nullopt;
  }
  std::size_t at = 0;
  std::span<const std::uint8_t> body;
  std::span<const std::uint8_t> r;
  std::span<const std::uint8_t> s;
  const std::span<const std::uint8_t> whole(der.data(), length);
  if (!der_read(whole, at, 0x30, body)) return std::nullopt;
  std::size_t in = 0;
  coordinate r32;
  coordinate s32;
  if (!der_read(body, in, 0x02, r) || !der_read(body, in, 0x02, s) || !der_integer_32(r, r32) ||
      !der_integer_32(s, s32)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 64> out{};
  std::copy(r32.begin(), r32.end(), out.begin());
  std::copy(s32.begin(), s32.end(), out.begin() + 32);
  return out;
}

// Rebuilds the DER signature from r and s, since OpenSSL takes no raw form. False covers both a
// wrong signature and a failure inside OpenSSL.
bool verify(EVP_PKEY* key, std::span<const std::uint8_t> e, std::span<const std::uint8_t, 64> rs) {
  std::vector<std::uint8_t> body;
  der_integer(body, rs.first<32>());
  der_integer(body, rs.last<32>());
  std::vector<std::uint8_t> der;
  der_item(der, 0x30, body);
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

std::optional<ciphertext> encrypt(EVP_PKEY* key, std::span<const std::uint8_t> plaintext) {
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  // The call with a null output asks only for the buffer size. Empty plaintext is refused before
  // that.
  if (!ctx || plaintext.empty() || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plaintext.data(), plaintext.size()) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> der(length);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &length, plaintext.data(), plaintext.size()) != 1)
    return std::nullopt;
  // The first size can be larger than what was written, and from_der refuses trailing bytes, so
  // the buffer must be cut to the real length.
  der.resize(length);
  return from_der(der);
}

std::optional<std::vector<std::uint8_t>> decrypt(EVP_PKEY* key, const ciphertext& c) {
  // C1 comes from outside and is about to be multiplied by the private key, so it must lie on the
  // curve.
  if (c.c2.empty() || !ec_point(c.c1)) return std::nullopt;
  const std::vector<std::uint8_t> der = to_der(c);
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &length, der.data(), der.size()) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> plain(length);
  // length now becomes the true plaintext size, used for the cut below. On failure the buffer is
  // wiped before it is released.
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, der.data(), der.size()) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(length);
  return plain;
}

// Draws r from 1 to n - 1 and gives R = [r]G. Zero is drawn again by nobody: it makes the call
// fail, as R would be the point at infinity. The outputs count only when the result is true.
bool temporary_pair(std::span<std::uint8_t, 32> r, point& big_r) {
  const bn_ptr n(BN_new());
  const point_ptr q(EC_POINT_new(curve()));
  return n && q && BN_priv_rand_range(n.get(), EC_GROUP_get0_order(curve())) == 1 &&
         BN_is_zero(n.get()) == 0 &&
         EC_POINT_mul(curve(), q.get(), n.get(), nullptr, nullptr, nullptr) == 1 &&
         coordinates_of(q.get(), big_r) && to_32(n.get(), r);
}

// Derives the key both parties share. Each multiplies its own secret t by the other's public
// combination, and both reach the same V because t times G is exactly the combination that the
// peer builds from the public points.
std::optional<std::vector<std::uint8_t>> exchange_key(const exchange_party& self, const point& peer,
                                                      const point& peer_temporary,
                                                      std::span<const std::uint8_t> z_initiator,
                                                      std::span<const std::uint8_t> z_responder,
                                                      std::size_t length) {
  std::array<std::uint8_t, 32> d_bytes{};
  if (!private_number(self.own, d_bytes)) return std::nullopt;
  const bn_ptr d = number(d_bytes);
  // The number d holds its own copy by now, and that copy is cleared when its pointer goes.
  OPENSSL_cleanse(d_bytes.data(), d_bytes.size());
  const bn_ptr r = number(self.temporary_secret);
  const bn_ptr own_bar = x_bar(self.temporary.x);
  const bn_ptr peer_bar = x_bar(peer_temporary.x);
  const point_ptr peer_point = ec_point(peer);
  const point_ptr peer_r = ec_point(peer_temporary);
  const bn_ptr t(BN_new());
  std::unique_ptr<BN_CTX, bn_ctx_free> bn(BN_CTX_new());
  const point_ptr sum(EC_POINT_new(curve()));
  const point_ptr v(EC_POINT_new(curve()));
  if (!d || !r || !own_bar || !peer_bar || !peer_point || !peer_r || !t || !bn || !sum || !v)
    return std::nullopt;
  const BIGNUM* order = EC_GROUP_get0_order(curve());
  // t = (d + x̄ · r) mod n; V = [t](P + [x̄'] R') (cofactor 1).
  if (BN_mod_mul(t.get(), own_bar.get(), r.get(), order, bn.get()) != 1 ||
      BN_mod_add(t.get(), t.get(), d.get(), order, bn.get()) != 1 ||
      EC_POINT_mul(curve(), sum.get(), nullptr, peer_r.get(), peer_bar.get(), bn.get()) != 1 ||
      EC_POINT_add(curve(), sum.get(), sum.get(), peer_point.get(), bn.get()) != 1 ||
      EC_POINT_mul(curve(), v.get(), nullptr, sum.get(), t.get(), bn.get()) != 1) {
    return std::nullopt;
  }
  point shared;
  // Fails when V is the point at infinity, which would give no usable shared secret.
  if (!coordinates_of(v.get(), shared)) return std::nullopt;
  std::vector<std::uint8_t> input(shared.x.begin(), shared.x.end());
  input.insert(input.end(), shared.y.begin(), shared.y.end());
  // The initiator's Z goes first on both sides, whichever role this party has; in another order
  // the two would derive different keys.
  input.insert(input.end(), z_initiator.begin(), z_initiator.end());
  input.insert(input.end(), z_responder.begin(), z_responder.end());
  auto key = kdf(input, length);
  // The shared coordinates and the hash input yield the key to whoever holds them, so they are
  // wiped whether or not the derivation worked.
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(shared.x.data(), shared.x.size());
  OPENSSL_cleanse(shared.y.data(), shared.y.size());
  return key;
}

}  // namespace zq5::vtoken::sm2

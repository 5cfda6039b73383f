// SPDX-License-Identifier: Apache-2.0
// SM2 through the library to the card OS and back, with OpenSSL on the other side: signatures,
// ciphertexts and wrapped session keys that each side makes and the other accepts.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/handles.h"
#include "frame/result.h"
#include "inproc_tokens.h"
#include "skf/application.h"
#include "skf/connection.h"
#include "skf/container.h"
#include "skf/digest.h"
#include "skf/handle_close.h"
#include "skf/pin.h"
#include "skf/public_key_export.h"
#include "skf/session_key_import.h"
#include "skf/sm2.h"
#include "skf/symmetric.h"

namespace zq5::skf {
namespace {

using bytes = std::vector<std::uint8_t>;

// Turns a result into the ULONG code that the tests compare with SAR values; those are cast to
// ULONG so that both sides have one type.
ULONG status(const frame::result& r) {
  return frame::to_status(r);
}

// Lets a unique_ptr own an OpenSSL key, so it is released also when an ASSERT leaves the test
// early.
struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkey_free>;

// The digits 1 to 8 twice, the ID that SM2 signatures conventionally use when the parties agree on
// no other.
const bytes k_default_id = {'1', '2', '3', '4', '5', '6', '7', '8',
                            '1', '2', '3', '4', '5', '6', '7', '8'};

// Writes an OpenSSL public key in the blob layout: 64-byte coordinate fields with the 256-bit
// value in bytes 32 to 63 and zeros before it. Padding to 32 bytes matters when a coordinate has
// leading zero bytes, which would otherwise shift the value.
ECCPUBLICKEYBLOB blob_of(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // x and y start as null, so OpenSSL allocates them and this function has to free them.
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y), 1);
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  BN_bn2binpad(x, blob.XCoordinate + 32, 32);
  BN_bn2binpad(y, blob.YCoordinate + 32, 32);
  BN_free(x);
  BN_free(y);
  return blob;
}

// The blob's key as OpenSSL's, through its SubjectPublicKeyInfo.
pkey key_of(const ECCPUBLICKEYBLOB& blob) {
  // The prefix can be constant because what follows has a fixed size, two coordinates of 32 bytes.
  bytes der = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
               0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
  der.insert(der.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  der.insert(der.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets a copy and not the
  // vector's own pointer.
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(key, nullptr);
  return pkey(key);
}

// Turns the blob's fixed-width r and s into the DER form that OpenSSL's verify takes.
bytes der_signature(const ECCSIGNATUREBLOB& s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers to sig, so freeing sig frees them and they must not be freed
  // separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(s.r + 32, 32, nullptr), BN_bin2bn(s.s + 32, 32, nullptr));
  unsigned char* out = nullptr;
  // With out null, the encoder allocates the buffer itself; it is copied into the vector and then
  // released with OPENSSL_free.
  const int n = i2d_ECDSA_SIG(sig, &out);
  bytes der(out, out + n);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

// The reverse of der_signature. DER integers vary in length, so r and s are padded back to 32
// bytes at the right end of their fields.
ECCSIGNATUREBLOB blob_signature(const bytes& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  ECCSIGNATUREBLOB s{};
  // get0 lends the numbers, which stay owned by sig, so they are read before sig is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), s.r + 32, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.s + 32, 32);
  ECDSA_SIG_free(sig);
  return s;
}

// Verifies with the ID mixed in. A malformed signature and a wrong one both come back as false,
// with no test failure raised here, so callers can expect either outcome.
bool openssl_verifies(EVP_PKEY* key, const bytes& id, const bytes& message, const bytes& der) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The ID is set on the key context, and that context attached to the digest context, before the
  // init call, so that the Z hashed ahead of the message is made with this ID.
  EVP_PKEY_CTX_set1_id(ctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, ctx);
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  // A key context attached by set_pkey_ctx stays the caller's, so freeing md does not free it and
  // both need a call.
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Signs with the same context set-up as openssl_verifies and returns DER.
bytes openssl_sign(EVP_PKEY* key, const bytes& id, const bytes& message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_CTX_set1_id(ctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, ctx);
  // Two 32-byte integers take at most 33 content bytes and 2 header bytes apiece, and the SEQUENCE
  // header 2 more: 72 bytes, so 80 are enough. n goes in as the capacity and comes back as the
  // length used.
  bytes der(80);
  std::size_t n = der.size();
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(md, der.data(), &n, message.data(), message.size()), 1);
  der.resize(n);
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(ctx);
  return der;
}

// SM2 ciphertexts as OpenSSL writes them: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3,
// OCTET STRING C2 }.
void der_item(bytes& out, std::uint8_t tag, const bytes& v) {
  // Appends tag, length and value. Lengths below 128 take one byte, below 256 the form 81 nn, and
  // larger ones 82 and two bytes: 32 is written 20, 200 is 81 C8 and 1000 is 82 03 E8. The longest
  // form reaches 65535 bytes.
  out.push_back(tag);
  if (v.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v.size()));
  } else if (v.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(v.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(v.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(v.size()));
  }
  out.insert(out.end(), v.begin(), v.end());
}
// Makes the content of a DER INTEGER from a 32-byte big-endian value. DER wants the shortest form,
// so leading zeros go, but the scan stops at the last byte and a zero value keeps one 00.
bytes integer(const BYTE* field32) {
  std::size_t skip = 0;
  while (skip < 31 && field32[skip] == 0) ++skip;
  bytes v;
  // A set top bit would read as a negative number, so a zero byte goes in front: a value starting
  // with 80 becomes 00 80 ... and takes 33 bytes.
  if ((field32[skip] & 0x80) != 0) v.push_back(0);
  v.insert(v.end(), field32 + skip, field32 + 32);
  return v;
}
// Converts a token ciphertext for openssl_decrypt. The four items are built first, because the
// outer SEQUENCE has to state their total length.
bytes cipher_to_der(const ECCCIPHERBLOB& c) {
  bytes body;
  der_item(body, 0x02, integer(c.XCoordinate + 32));
  der_item(body, 0x02, integer(c.YCoordinate + 32));
  der_item(body, 0x04, bytes(c.HASH, c.HASH + 32));
  der_item(body, 0x04, bytes(c.Cipher, c.Cipher + c.CipherLen));
  bytes out;
  der_item(out, 0x30, body);
  return out;
}

// Room for a ciphertext blob of n bytes of C2.
struct cipher_room {
  // The storage is filled with 0xEE and not zeros, so a field holds a plausible value only after
  // something has written it.
  explicit cipher_room(std::size_t n) : storage(sizeof(ECCCIPHERBLOB) + n, 0xEE) {}
  // The blob is a view into storage, so the pointer holds only while that vector is alive and not
  // resized.
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(storage.data()); }
  bytes storage;
};

// OpenSSL's DER ciphertext in the blob form: the SEQUENCE header, then its four items.
cipher_room cipher_from_der(const bytes& der) {
  // at is the reading position shared with the lambda; the calls to read must follow the order of
  // the items in the SEQUENCE.
  std::size_t at = 0;
  // Checks the tag, reads the length in the forms that der_item writes, and returns the content
  // with at moved past it. For 04 82 03 E8 it returns the next 1000 bytes.
  auto read = [&](std::uint8_t tag) {
    EXPECT_EQ(der.at(at), tag);
    std::size_t n = der.at(at + 1);
    at += 2;
    if (n == 0x81) {
      n = der.at(at);
      at += 1;
    } else if (n == 0x82) {
      n = static_cast<std::size_t>(der.at(at)) << 8 | der.at(at + 1);
      at += 2;
    }
    const std::size_t start = at;
    at += n;
    return bytes(der.begin() + static_cast<std::ptrdiff_t>(start),
                 der.begin() + static_cast<std::ptrdiff_t>(start + n));
  };
  EXPECT_EQ(der.at(0), 0x30);
  // Skips the outer header without using its length: 2 bytes for the short form, 3 after 81 and 4
  // after 82.
  at = der.at(1) == 0x81 ? 3 : der.at(1) == 0x82 ? 4 : 2;
  const bytes x = read(0x02);
  const bytes y = read(0x02);
  const bytes hash = read(0x04);
  const bytes c2 = read(0x04);
  cipher_room room(c2.size());
  ECCCIPHERBLOB* c = room.get();
  // Replaces the constructor's 0xEE, so that the unused first halves of the coordinate fields are
  // zero.
  std::memset(c, 0, sizeof(ECCCIPHERBLOB));
  // A DER integer may have 33 bytes, with a leading zero, or fewer than 32. The last 32 at most
  // are copied and end at byte 63: with 33 bytes the first is dropped and writing starts at byte
  // 32, with 31 bytes it starts at byte 33.
  std::copy(x.end() - std::min<std::ptrdiff_t>(32, static_cast<std::ptrdiff_t>(x.size())), x.end(),
            c->XCoordinate + 64 - std::min<std::size_t>(32, x.size()));
  std::copy(y.end() - std::min<std::ptrdiff_t>(32, static_cast<std::ptrdiff_t>(y.size())), y.end(),
            c->YCoordinate + 64 - std::min<std::size_t>(32, y.size()));
  std::copy(hash.begin(), hash.end(), c->HASH);
  c->CipherLen = static_cast<ULONG>(c2.size());
  std::copy(c2.begin(), c2.end(), c->Cipher);
  return room;
}

// Encrypts to an SM2 public key and returns DER, which cipher_from_der turns into a blob.
bytes openssl_encrypt(EVP_PKEY* key, const bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t n = 0;
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  // The call without a buffer reports a size that is large enough; the second call sets the real
  // length, which can be smaller, hence the resize after it.
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()), 1);
  bytes out(n);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()), 1);
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Returns nullopt if any step fails and raises no test failure itself, so the caller decides what
// a failure means.
std::optional<bytes> openssl_decrypt(EVP_PKEY* key, const bytes& der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t n = 0;
  bytes out;
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_decrypt(ctx, nullptr, &n, der.data(), der.size()) == 1;
  if (ok) {
    // The first length is an upper bound; after the second call n is the true plaintext length,
    // and the vector is cut to it.
    out.resize(n);
    ok = EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// One SM4 pass in either direction, with the raw key bytes, to compare with what the token does
// behind a handle.
bytes sm4_ecb(const bytes& key, const bytes& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0),
            1);
  // Without padding the output is as long as the input, and the update call delivers it complete,
  // so no final call is needed. The data must be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  bytes out(data.size());
  int n = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Repeatable test data: steps of 13 from the seed, wrapping at 256. With seed 5 it starts 5, 18,
// 31, and index 20 gives 265 - 256 = 9. Since 13 is odd, the sequence repeats only after 256
// bytes.
bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

// ---- The key exchange of GB/T 32918.3 worked step by step on OpenSSL's group arithmetic, as a
// peer outside any token would: the token must meet it without sharing a line of code. ----

struct bn_free {
  // Clears before freeing, because the private scalars of outside_party are released through this
  // deleter too.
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

// One group object serves the whole program. It is created on first use, and callers get a
// borrowed pointer that they must not free.
const EC_GROUP* sm2_group() {
  static const std::unique_ptr<EC_GROUP, group_free> group(EC_GROUP_new_by_curve_name(NID_sm2));
  return group.get();
}

// One-shot hash used for both Z and the KDF; the output is 32 bytes.
bytes sm3(const bytes& in) {
  bytes out(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr), 1);
  return out;
}

// Fixed width matters in a hash input: a number with a leading zero byte must still contribute 32
// bytes, or what follows would shift and the digest would change.
void append32(bytes& out, const BIGNUM* v) {
  bytes b(32);
  BN_bn2binpad(v, b.data(), 32);
  out.insert(out.end(), b.begin(), b.end());
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), ENTL the ID's length in bits.
bytes identity_digest(const bytes& id, const ECCPUBLICKEYBLOB& key) {
  // OpenSSL returns p together with a and b; the hash uses only the last two.
  const bn p(BN_new());
  const bn a(BN_new());
  const bn b(BN_new());
  const bn gx(BN_new());
  const bn gy(BN_new());
  EXPECT_EQ(EC_GROUP_get_curve(sm2_group(), p.get(), a.get(), b.get(), nullptr), 1);
  EXPECT_EQ(EC_POINT_get_affine_coordinates(sm2_group(), EC_GROUP_get0_generator(sm2_group()),
                                            gx.get(), gy.get(), nullptr),
            1);
  // The length counts bits, in two big-endian bytes. The 16-byte default ID gives 128, so 00 80,
  // and "token" gives 40, so 00 28. Above 8191 bytes the length would no longer fit.
  const std::size_t bits = id.size() * 8;
  bytes in = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  in.insert(in.end(), id.begin(), id.end());
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) append32(in, v);
  // The first 32 bytes of each coordinate field are padding and stay out of the hash.
  in.insert(in.end(), key.XCoordinate + 32, key.XCoordinate + 64);
  in.insert(in.end(), key.YCoordinate + 32, key.YCoordinate + 64);
  return sm3(in);
}

// Setting the coordinates fails for a pair that is not on the curve, so a bad key from the token
// is reported here and not later as a wrong shared key.
ec_point point_of(const ECCPUBLICKEYBLOB& blob) {
  const bn x(BN_bin2bn(blob.XCoordinate + 32, 32, nullptr));
  const bn y(BN_bin2bn(blob.YCoordinate + 32, 32, nullptr));
  ec_point point(EC_POINT_new(sm2_group()));
  EXPECT_EQ(EC_POINT_set_affine_coordinates(sm2_group(), point.get(), x.get(), y.get(), nullptr),
            1);
  return point;
}

// Gives a point the same layout that blob_of gives a key, so outside_party's keys can be passed to
// the token directly. The point must not be infinity.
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
  // Masking drops bit 127 and everything above it, and the next line sets bit 127 again, so the
  // result has exactly 128 bits however large x is.
  EXPECT_EQ(BN_mask_bits(v.get(), 127), 1);
  EXPECT_EQ(BN_set_bit(v.get(), 127), 1);
  return v;
}

// KDF(Z, klen): SM3(Z || ct) for ct = 1, 2, ... (32 bits, big-endian), cut to klen bytes.
bytes sm3_kdf(const bytes& z, std::size_t length) {
  // The loop runs until enough bytes are there: one hash for 16 bytes, two for 33 to 64. The
  // counter starts at 1, so the first hash ends in 00 00 00 01.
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
  // Makes the two key pairs of a fresh peer; a new object per run means new scalars per run.
  outside_party() {
    const BIGNUM* order = EC_GROUP_get0_order(sm2_group());
    for (BIGNUM* v : {d.get(), r.get()}) {
      do {
        // The range includes 0, which has no usable public point, so 0 is drawn again.
        EXPECT_EQ(BN_priv_rand_range(v, order), 1);
      } while (BN_is_zero(v) != 0);
    }
    const ec_point p(EC_POINT_new(sm2_group()));
    const ec_point big_r(EC_POINT_new(sm2_group()));
    // These two calls use the generator form of EC_POINT_mul, with the scalar third and the point
    // and its factor null.
    EXPECT_EQ(EC_POINT_mul(sm2_group(), p.get(), d.get(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EC_POINT_mul(sm2_group(), big_r.get(), r.get(), nullptr, nullptr, nullptr), 1);
    key = blob_of_point(p.get());
    temporary = blob_of_point(big_r.get());
  }

  // t = (d + x̄ · r) mod n; V = [h · t](P' + [x̄'] R'), h = 1; K = KDF(xV || yV || ZA || ZB).
  bytes shared(const ECCPUBLICKEYBLOB& peer, const ECCPUBLICKEYBLOB& peer_temporary,
               const bytes& z_initiator, const bytes& z_responder, std::size_t length) const {
    // Works for either role: the point arithmetic is the same, and only the order of the two Z
    // arguments tells initiator from responder. The peer arguments are the token's public blobs.
    const BIGNUM* order = EC_GROUP_get0_order(sm2_group());
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    const bn t(BN_new());
    // This side's scalar uses x̄ of its own temporary key. The token must apply the same x̄ to
    // that public point, otherwise the two shared points differ.
    EXPECT_EQ(BN_mod_mul(t.get(), x_bar(temporary).get(), r.get(), order, ctx.get()), 1);
    EXPECT_EQ(BN_mod_add(t.get(), t.get(), d.get(), order, ctx.get()), 1);
    const ec_point sum(EC_POINT_new(sm2_group()));
    const ec_point v(EC_POINT_new(sm2_group()));
    // Computes [x̄']R' with the generator term left out; the next step adds the peer's long-term
    // point P'.
    EXPECT_EQ(EC_POINT_mul(sm2_group(), sum.get(), nullptr, point_of(peer_temporary).get(),
                           x_bar(peer_temporary).get(), ctx.get()),
              1);
    EXPECT_EQ(EC_POINT_add(sm2_group(), sum.get(), sum.get(), point_of(peer).get(), ctx.get()), 1);
    EXPECT_EQ(EC_POINT_mul(sm2_group(), v.get(), nullptr, sum.get(), t.get(), ctx.get()), 1);
    // Coordinates do not exist at infinity, so this is tested before they are read.
    EXPECT_EQ(EC_POINT_is_at_infinity(sm2_group(), v.get()), 0);
    const ECCPUBLICKEYBLOB shared_point = blob_of_point(v.get());
    // From the shared point the KDF takes the bare 32-byte coordinates, without the padding of the
    // blob fields.
    bytes in(shared_point.XCoordinate + 32, shared_point.XCoordinate + 64);
    in.insert(in.end(), shared_point.YCoordinate + 32, shared_point.YCoordinate + 64);
    in.insert(in.end(), z_initiator.begin(), z_initiator.end());
    in.insert(in.end(), z_responder.begin(), z_responder.end());
    return sm3_kdf(in, length);
  }

  // The secrets are allocated by these initialisers, ahead of the constructor body, and
  // BN_secure_new uses OpenSSL's secure heap where one has been set up.
  bn d{BN_secure_new()};
  bn r{BN_secure_new()};
  ECCPUBLICKEYBLOB key{};
  ECCPUBLICKEYBLOB temporary{};
};

// Gives a test one in-process token, opened to the point where the user PIN is verified and a
// container without test keys exists. Tests create or import their own key pairs, and helper
// methods wrap the calls that several tests need.
class skf_sm2_on_token : public ::testing::Test {
 protected:
  void SetUp() override { open("Q5SM2A01", device, app, container); }

  // The steps depend on one another: the token must be added before connect_dev can find its
  // serial, the application comes from the device handle, and the container from the application.
  // Tests that need a second token call this again with another serial and their own handles.
  void open(const char* serial, DEVHANDLE& dev, HAPPLICATION& application, HCONTAINER& cont) {
    tokens.add(serial);
    // An ASSERT here leaves open and not the calling test, so after a failure the later handles
    // keep the null they started with.
    ASSERT_EQ(frame::to_status(connect_dev(serial, &dev)), static_cast<ULONG>(SAR_OK));
    char admin[] = "admin-pin";
    char user[] = "user-pin";
    ASSERT_EQ(status(create_application(dev, "APP", admin, 5, user, 5, SECURE_ANYONE_ACCOUNT,
                                        &application)),
              static_cast<ULONG>(SAR_OK));
    ULONG retries = 0;
    // The login is part of the set-up because private_key_commands_need_the_user_pin shows that
    // signing and key generation are refused without it.
    ASSERT_EQ(status(verify_pin(application, USER_TYPE, "user-pin", &retries)),
              static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(status(create_container(application, "K", &cont)), static_cast<ULONG>(SAR_OK));
  }

  // Reads a public key from the container: TRUE selects the signing pair, FALSE the exchange pair.
  // The length goes in as the buffer size and must come back as exactly one blob.
  ECCPUBLICKEYBLOB exported(HCONTAINER cont, BOOL sign) {
    ECCPUBLICKEYBLOB key{};
    ULONG length = sizeof(key);
    EXPECT_EQ(status(export_public_key(cont, sign, reinterpret_cast<BYTE*>(&key), &length)),
              static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, sizeof(key));
    return key;
  }

  // SM3(Z || M) through the digest functions.
  bytes signature_digest(DEVHANDLE dev, const ECCPUBLICKEYBLOB& key, const bytes& id,
                         const bytes& message) {
    // Given a public key and an ID, digest_init makes the token's digest start with Z, so the data
    // passed afterwards is just the message. The result is the e that the sign and verify
    // functions take.
    HANDLE h = nullptr;
    EXPECT_EQ(status(digest_init(dev, SGD_SM3, &key, id.data(), static_cast<ULONG>(id.size()), &h)),
              static_cast<ULONG>(SAR_OK));
    bytes hash(32);
    ULONG length = 32;
    EXPECT_EQ(
        status(digest(h, message.data(), static_cast<ULONG>(message.size()), hash.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    // The handle is closed here, so repeated calls in a loop do not pile up open digests.
    EXPECT_EQ(status(close_handle(h)), static_cast<ULONG>(SAR_OK));
    return hash;
  }

  // What the session key encrypts, one block in ECB.
  bytes encrypt_block(HANDLE key, const bytes& block) {
    // ECB has no IV, so the parameters stay zero. The init is repeated on every call, which lets a
    // test use the same key handle several times.
    BLOCKCIPHERPARAM parameters{};
    EXPECT_EQ(status(encrypt_init(key, parameters)), static_cast<ULONG>(SAR_OK));
    // The output buffer is as long as the input, so the input has to be whole 16-byte blocks with
    // no padding added; the key agreement tests pass 32 and 48 bytes.
    bytes out(block.size());
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(
        status(encrypt(key, block.data(), static_cast<ULONG>(block.size()), out.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    return out;
  }

  // What the session key decrypts, one block in ECB.
  bytes decrypt_block(HANDLE key, const bytes& block) {
    // Mirrors encrypt_block under the same conditions: zero parameters, whole blocks, output as
    // long as the input.
    BLOCKCIPHERPARAM parameters{};
    EXPECT_EQ(status(decrypt_init(key, parameters)), static_cast<ULONG>(SAR_OK));
    bytes out(block.size());
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(
        status(decrypt(key, block.data(), static_cast<ULONG>(block.size()), out.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    return out;
  }

  // Owns the in-process tokens of this test; open adds a serial to it before connecting.
  test::inproc_tokens tokens;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
};

// Each direction has a passing case and then cases with one bit changed, so a verify that accepted
// everything would fail the test as surely as one that refused everything.
TEST_F(skf_sm2_on_token, signatures_pass_openssl_both_ways_and_a_flipped_bit_fails) {
  ECCPUBLICKEYBLOB generated{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2_1, &generated)), static_cast<ULONG>(SAR_OK));
  const ECCPUBLICKEYBLOB key = exported(container, TRUE);
  ASSERT_EQ(std::memcmp(&key, &generated, sizeof(key)), 0);
  EXPECT_EQ(key.BitLen, 256U);
  // The OpenSSL key is rebuilt from the exported blob, so its verify depends on the public key the
  // token announces.
  const pkey token_key = key_of(key);
  const pkey outside(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const ECCPUBLICKEYBLOB outside_blob = blob_of(outside.get());
  const bytes message = pattern(3000, 5);

  // One short, one usual and one longer ID. At 100 bytes the length is 800 bits, 0x0320, which no
  // longer fits in a single byte.
  for (const bytes& id : {k_default_id, bytes{'A'}, pattern(100, 1)}) {
    SCOPED_TRACE(id.size());
    // The token signs; OpenSSL verifies.
    const bytes e = signature_digest(device, key, id, message);
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(status(ecc_sign_data(container, e.data(), 32, &signature)),
              static_cast<ULONG>(SAR_OK));
    EXPECT_TRUE(openssl_verifies(token_key.get(), id, message, der_signature(signature)));
    ECCSIGNATUREBLOB flipped = signature;
    // Byte 63 is the last byte of the right-aligned s, so this changes its lowest bit.
    flipped.s[63] ^= 0x01;
    EXPECT_FALSE(openssl_verifies(token_key.get(), id, message, der_signature(flipped)));
    bytes other = message;
    other[1000] ^= 0x80;
    EXPECT_FALSE(openssl_verifies(token_key.get(), id, other, der_signature(signature)));

    // OpenSSL signs; the token verifies, through both names of the function.
    const ECCSIGNATUREBLOB theirs = blob_signature(openssl_sign(outside.get(), id, message));
    // The digest is made for the outside signer's key: Z contains the public key, so the
    // container's key would give another e.
    const bytes e2 = signature_digest(device, outside_blob, id, message);
    EXPECT_EQ(status(ecc_verify(device, &outside_blob, e2.data(), 32, &theirs)),
              static_cast<ULONG>(SAR_OK));
    ECCSIGNATUREBLOB bad = theirs;
    // The value of r fills bytes 32 to 63, so byte 40 is a real part of it and not padding.
    bad.r[40] ^= 0x10;
    EXPECT_NE(status(ecc_verify(device, &outside_blob, e2.data(), 32, &bad)),
              static_cast<ULONG>(SAR_OK));
    bytes e3 = e2;
    // The signature is untouched here and only the digest changes.
    e3[0] ^= 1;
    EXPECT_NE(status(ecc_verify(device, &outside_blob, e3.data(), 32, &theirs)),
              static_cast<ULONG>(SAR_OK));
  }
}

// Encrypts in both directions with the container's signing pair and an outside pair, then checks
// that a damaged ciphertext is refused without output.
TEST_F(skf_sm2_on_token, ciphertexts_cross_between_the_token_and_openssl) {
  ECCPUBLICKEYBLOB key{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2, &key)), static_cast<ULONG>(SAR_OK));
  const pkey token_key = key_of(key);
  const pkey outside(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const ECCPUBLICKEYBLOB outside_blob = blob_of(outside.get());
  // The sizes reach all the DER length forms. The items total about 107 bytes for n = 1, which is
  // the short form, about 138 for 32, which takes 81, and over 300 for 200, which takes 82.
  for (const std::size_t n : {1, 32, 200, 1000}) {
    SCOPED_TRACE(n);
    const bytes plain = pattern(n, static_cast<std::uint8_t>(n));
    // The token encrypts to OpenSSL's key; OpenSSL decrypts.
    cipher_room room(n);
    ASSERT_EQ(status(ext_ecc_encrypt(device, &outside_blob, plain.data(), static_cast<ULONG>(n),
                                     room.get())),
              static_cast<ULONG>(SAR_OK));
    // The room starts as 0xEE bytes, so CipherLen equals n only if the library has set it.
    EXPECT_EQ(room.get()->CipherLen, n);
    EXPECT_EQ(openssl_decrypt(outside.get(), cipher_to_der(*room.get())), plain);

    // OpenSSL encrypts to the token's key; the token decrypts, with the signing key (selector 1,
    // P1 1 of the key-type form).
    cipher_room theirs = cipher_from_der(openssl_encrypt(token_key.get(), plain));
    bytes out(n);
    // The length is the buffer size on the way in and the plaintext size on the way out.
    auto length = static_cast<ULONG>(out.size());
    ASSERT_EQ(
        status(ecc_decrypt(container, 1, k_prv_key_decrypt_max, theirs.get(), out.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, n);
    EXPECT_EQ(out, plain);
    // A changed C2 fails the C3 check and gives nothing.
    theirs.get()->Cipher[0] ^= 1;
    // A known fill makes even a partial write of plaintext visible in the comparison below.
    bytes untouched(n, 0xAB);
    // Set again because the successful call above has used it as an output.
    length = static_cast<ULONG>(n);
    EXPECT_NE(status(ecc_decrypt(container, 1, k_prv_key_decrypt_max, theirs.get(),
                                 untouched.data(), &length)),
              static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(untouched, bytes(n, 0xAB));
  }
}

// Moves a session key out of the token and others into it, and compares keys by encrypting the
// same block on both sides.
TEST_F(skf_sm2_on_token, session_keys_wrapped_both_ways_encrypt_as_openssl_does) {
  ECCPUBLICKEYBLOB key{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2, &key)), static_cast<ULONG>(SAR_OK));
  const pkey outside(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const ECCPUBLICKEYBLOB outside_blob = blob_of(outside.get());
  const bytes block = pattern(16, 9);

  // Exported under OpenSSL's key: OpenSSL unwraps the key and encrypts as the token does.
  cipher_room room(64);
  HANDLE exported_key = nullptr;
  // One call makes the session key, wraps it for the outside key and returns a handle to the same
  // key, so the wrapped value and the handle can be checked against each other.
  ASSERT_EQ(status(ecc_export_session_key(container, SGD_SM4_ECB, &outside_blob, room.get(),
                                          &exported_key)),
            static_cast<ULONG>(SAR_OK));
  const auto value = openssl_decrypt(outside.get(), cipher_to_der(*room.get()));
  // Stops the test before value is dereferenced if OpenSSL could not unwrap the key.
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 16U);
  EXPECT_EQ(encrypt_block(exported_key, block), sm4_ecb(*value, block, true));
  // The same key again, by its handle.
  cipher_room again(64);
  ASSERT_EQ(status(ecc_export_session_key_by_handle(exported_key, &outside_blob, again.get())),
            static_cast<ULONG>(SAR_OK));
  // SM2 encryption is randomised, so the two ciphertexts are not compared; the unwrapped values
  // are.
  EXPECT_EQ(openssl_decrypt(outside.get(), cipher_to_der(*again.get())), value);

  // Imported wrapped for the container's exchange key: the 16-byte form unwraps on the token,
  // the 32-byte form decrypts there and sets the first 16 bytes.
  const pkey exchange(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ECCPUBLICKEYBLOB exchange_blob = blob_of(exchange.get());
  ECCPRIVATEKEYBLOB exchange_private{};
  exchange_private.BitLen = 256;
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(exchange.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  // The private key blob has the layout of the coordinates: a 64-byte field with the 32-byte value
  // at its right end.
  BN_bn2binpad(d, exchange_private.PrivateKey + 32, 32);
  BN_clear_free(d);
  ASSERT_EQ(status(import_ext_ecc_key_pair(container, 0, &exchange_blob, &exchange_private)),
            static_cast<ULONG>(SAR_OK));
  for (const std::size_t n : {16, 32}) {
    SCOPED_TRACE(n);
    const bytes wrapped_value = pattern(n, static_cast<std::uint8_t>(n + 3));
    cipher_room wrapped = cipher_from_der(openssl_encrypt(exchange.get(), wrapped_value));
    HANDLE imported = nullptr;
    // The wrapped key is passed as raw bytes with the size of the whole room, header fields
    // included.
    ASSERT_EQ(status(import_session_key(container, SGD_SM4_ECB, wrapped.storage.data(),
                                        static_cast<ULONG>(wrapped.storage.size()), &imported)),
              static_cast<ULONG>(SAR_OK));
    // For n = 16 this is the whole value. For n = 32 the second half must have no effect on the
    // key.
    const bytes first16(wrapped_value.begin(), wrapped_value.begin() + 16);
    EXPECT_EQ(encrypt_block(imported, block), sm4_ecb(first16, block, true));
    EXPECT_EQ(status(close_handle(imported)), static_cast<ULONG>(SAR_OK));
  }
}

// Builds an envelope as a key-issuing side would: a random SM4 key encrypts the private key and is
// itself encrypted to the container's signing key. The import must then fill the exchange slot.
TEST_F(skf_sm2_on_token, an_enveloped_openssl_key_signs_for_its_public_key) {
  ECCPUBLICKEYBLOB protector{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2, &protector)), static_cast<ULONG>(SAR_OK));
  const pkey protector_key = key_of(protector);
  const pkey imported(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  bytes d(32);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(imported.get(), OSSL_PKEY_PARAM_PRIV_KEY, &n), 1);
  // Padded to 32 bytes, so the value is two whole SM4 blocks for the unpadded ECB below.
  BN_bn2binpad(n, d.data(), 32);
  BN_clear_free(n);
  bytes sm4_key(16);
  ASSERT_EQ(RAND_bytes(sm4_key.data(), 16), 1);

  // The SM4 key wrapped for the container's signing key, the private key under the SM4 key.
  cipher_room wrapped = cipher_from_der(openssl_encrypt(protector_key.get(), sm4_key));
  // The extra 64 bytes leave room for the variable-length C2 at the end of the structure; the
  // wrapped SM4 key needs 16 of them.
  bytes storage(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
  auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
  envelope->Version = 1;
  envelope->ulSymmAlgID = SGD_SM4_ECB;
  envelope->ulBits = 256;
  const bytes encrypted = sm4_ecb(sm4_key, d, true);
  // The 32 encrypted bytes go in the right half of the field, and the left half stays zero from
  // the allocation.
  std::copy(encrypted.begin(), encrypted.end(), envelope->cbEncryptedPriKey + 32);
  envelope->PubKey = blob_of(imported.get());
  // Copies the fixed fields and the 16 bytes of C2, and leaves out the rest of the room.
  std::memcpy(&envelope->ECCCipherBlob, wrapped.get(),
              offsetof(ECCCIPHERBLOB, Cipher) + wrapped.get()->CipherLen);
  ASSERT_EQ(status(import_ecc_key_pair(container, envelope)), static_cast<ULONG>(SAR_OK));

  // FALSE reads the exchange slot, which was empty until this import; the signing slot still holds
  // protector.
  const ECCPUBLICKEYBLOB exchange = exported(container, FALSE);
  EXPECT_EQ(std::memcmp(&exchange, &envelope->PubKey, sizeof(exchange)), 0);
  const bytes message = pattern(77, 2);
  const bytes e = signature_digest(device, exchange, k_default_id, message);
  ECCSIGNATUREBLOB signature{};
  // Selector 0 signs with the exchange pair, the one just imported. If the signing pair were used
  // instead, OpenSSL's check against the imported key would fail.
  ASSERT_EQ(status(ecc_sign_data_ex(container, 0, e.data(), 32, &signature)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_TRUE(openssl_verifies(imported.get(), k_default_id, message, der_signature(signature)));

  // A private key that is not the announced public key's is refused; the slot keeps its key.
  envelope->PubKey = protector;
  // The envelope now names protector's public key but still carries the encrypted private key of
  // imported, so the halves do not match.
  EXPECT_NE(status(import_ecc_key_pair(container, envelope)), static_cast<ULONG>(SAR_OK));
  const ECCPUBLICKEYBLOB still = exported(container, FALSE);
  EXPECT_EQ(std::memcmp(&still, &exchange, sizeof(still)), 0);
}

// The test sees handles and public blobs, not key values, so equal keys are shown by equal
// ciphertexts from two separate tokens.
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
    // A key pair from OpenSSL goes into the exchange slot of each container, and its public blob
    // is kept for the other side to use.
    const pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    *blob = blob_of(k.get());
    ECCPRIVATEKEYBLOB p{};
    p.BitLen = 256;
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    BN_bn2binpad(d, p.PrivateKey + 32, 32);
    BN_clear_free(d);
    ASSERT_EQ(status(import_ext_ecc_key_pair(cont, 0, blob, &p)), static_cast<ULONG>(SAR_OK));
  }
  const bytes id_a = {'a', 'l', 'i', 'c', 'e'};
  const bytes id_b = {'b', 'o', 'b'};
  ECCPUBLICKEYBLOB temporary_a{};
  HANDLE agreement = nullptr;
  // Three steps in a fixed order: A opens the agreement and gets temporary_a, B answers with
  // temporary_b and already has its key, and A finishes through the agreement handle.
  ASSERT_EQ(status(generate_agreement_data(container, SGD_SM4_ECB, &temporary_a, id_a.data(),
                                           static_cast<ULONG>(id_a.size()), &agreement)),
            static_cast<ULONG>(SAR_OK));
  ECCPUBLICKEYBLOB temporary_b{};
  HANDLE key_b = nullptr;
  // The responder passes its own ID before the initiator's; exchanged IDs would change the order
  // of the two Z values in the KDF.
  ASSERT_EQ(
      status(generate_agreement_data_and_key(
          container_b, SGD_SM4_ECB, &exchange_a, &temporary_a, &temporary_b, id_b.data(),
          static_cast<ULONG>(id_b.size()), id_a.data(), static_cast<ULONG>(id_a.size()), &key_b)),
      static_cast<ULONG>(SAR_OK));
  HANDLE key_a = nullptr;
  ASSERT_EQ(status(generate_key_with_ecc(agreement, &exchange_b, &temporary_b, id_b.data(),
                                         static_cast<ULONG>(id_b.size()), &key_a)),
            static_cast<ULONG>(SAR_OK));
  const bytes block = pattern(32, 4);
  // A encrypts two blocks and B must produce the same bytes.
  const bytes sealed = encrypt_block(key_a, block);
  EXPECT_NE(sealed, block);
  EXPECT_EQ(encrypt_block(key_b, block), sealed);
  // Another ID on one side gives another key.
  HANDLE agreement2 = nullptr;
  // A new agreement with its own handle; it replaces temporary_a, which B needs for the second
  // answer.
  ASSERT_EQ(status(generate_agreement_data(container, SGD_SM4_ECB, &temporary_a, id_a.data(),
                                           static_cast<ULONG>(id_a.size()), &agreement2)),
            static_cast<ULONG>(SAR_OK));
  HANDLE key_b2 = nullptr;
  // B names "bob" as the initiator although A said "alice", so B hashes another Z for A and
  // derives another key. Nothing in the protocol data reveals this, and both calls return SAR_OK.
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
  // A live handle of the wrong kind must give the specific handle error and not a general failure.
  EXPECT_EQ(status(generate_key_with_ecc(container, &exchange_b, &temporary_b, id_b.data(),
                                         static_cast<ULONG>(id_b.size()), &key_a)),
            static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

// A fault shared by two tokens would cancel out between them. Here the other side is
// outside_party, so the token's key is checked against an independent calculation, once in each
// role.
TEST_F(skf_sm2_on_token, the_token_agrees_with_a_peer_in_plain_openssl_arithmetic_in_either_role) {
  // The container's exchange key pair, as the token reports it.
  const pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ECCPUBLICKEYBLOB own_blob = blob_of(own.get());
  ECCPRIVATEKEYBLOB own_private{};
  own_private.BitLen = 256;
  BIGNUM* own_d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(own.get(), OSSL_PKEY_PARAM_PRIV_KEY, &own_d), 1);
  BN_bn2binpad(own_d, own_private.PrivateKey + 32, 32);
  BN_clear_free(own_d);
  ASSERT_EQ(status(import_ext_ecc_key_pair(container, 0, &own_blob, &own_private)),
            static_cast<ULONG>(SAR_OK));
  // Exported from the token, so the peer calculates with what the token reports and not with
  // own_blob.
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
    // The token is the initiator, so its Z is the first of the two. Sixteen bytes make one SM4
    // key.
    const bytes value =
        outside.shared(token_key, token_temporary, identity_digest(token_id, token_key),
                       identity_digest(outside_id, outside.key), 16);
    const bytes sealed = encrypt_block(key, block);
    EXPECT_NE(sealed, block);
    // OpenSSL opens with the calculated key what the token sealed with its handle, so the two keys
    // must be equal.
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
    // With the token as responder the outside party's Z moves to the front, while the peer keys
    // passed are again the token's.
    const bytes value =
        outside.shared(token_key, token_temporary, identity_digest(outside_id, outside.key),
                       identity_digest(token_id, token_key), 16);
    const bytes sealed = sm4_ecb(value, block, true);
    // The ciphertext now comes from OpenSSL, which puts the token's decrypt side to use as well.
    EXPECT_EQ(decrypt_block(key, sealed), block);
  }
}

// The private key is returned to the caller and handed back with each call, so these functions
// take the device handle and involve no container.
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
  // The caller passes the finished digest e, so the public key and ID matter only when e is
  // computed above.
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
  // One byte short of the 48-byte plaintext. The call must report 48 as the needed length, and the
  // 0x11 fill shows whether it wrote to the buffer.
  bytes small(47, 0x11);
  EXPECT_EQ(status(ext_ecc_decrypt(device, &private_key, theirs.get(), small.data(), &length)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 48U);
  EXPECT_EQ(small, bytes(47, 0x11));
}

// Undoes the login that open made and checks that the operations which use or replace a private
// key now fail.
TEST_F(skf_sm2_on_token, private_key_commands_need_the_user_pin) {
  ECCPUBLICKEYBLOB key{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2, &key)), static_cast<ULONG>(SAR_OK));
  // The pair is generated before this line, so the refusal to sign cannot come from an empty slot.
  ASSERT_EQ(status(clear_secure_state(app)), static_cast<ULONG>(SAR_OK));
  const bytes e(32, 7);
  ECCSIGNATUREBLOB signature{};
  EXPECT_NE(status(ecc_sign_data(container, e.data(), 32, &signature)), static_cast<ULONG>(SAR_OK));
  // This call would replace the signing pair if it were allowed, which is why the public key is
  // compared afterwards.
  EXPECT_NE(status(gen_ecc_key_pair(container, SGD_SM2, &key)), static_cast<ULONG>(SAR_OK));
  // The public key stays readable, and unchanged.
  const ECCPUBLICKEYBLOB still = exported(container, TRUE);
  // The refused call had key as its output, so the comparison covers both the slot and that
  // buffer.
  EXPECT_EQ(std::memcmp(&still, &key, sizeof(key)), 0);
}

}  // namespace
}  // namespace zq5::skf

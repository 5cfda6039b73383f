// SPDX-License-Identifier: Apache-2.0
// A container on a virtual token with the user PIN verified, and the OpenSSL side the token's SM2
// results are checked against: signatures, ciphertexts and wrapped session keys that each side
// makes and the other accepts.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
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

namespace zq5::skf::sm2_test {

using bytes = std::vector<std::uint8_t>;

inline ULONG status(const frame::result& r) {
  return frame::to_status(r);
}

struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkey_free>;

// The ID is hashed into Z, so the token's digest and OpenSSL must be given the same bytes. With
// different IDs the two sides get a different e, and a good signature fails to verify.
inline const bytes k_default_id = {'1', '2', '3', '4', '5', '6', '7', '8',
                                   '1', '2', '3', '4', '5', '6', '7', '8'};

// The blob fields are wider than a 256-bit value, which sits right-aligned in them: bytes 0 to 31
// stay zero from the initializer and the number fills bytes 32 to 63. The other converters here
// use the same offset of 32.
inline ECCPUBLICKEYBLOB blob_of(EVP_PKEY* key) {
  // These start null so that EVP_PKEY_get_bn_param allocates the numbers, which this function must
  // then free.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y), 1);
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  // The padded form writes 32 bytes whatever the value. BN_bn2bin would drop leading zero bytes
  // and shift a short coordinate to the left.
  BN_bn2binpad(x, blob.XCoordinate + 32, 32);
  BN_bn2binpad(y, blob.YCoordinate + 32, 32);
  BN_free(x);
  BN_free(y);
  return blob;
}

// The private half of an OpenSSL key pair, in the blob form.
inline ECCPRIVATEKEYBLOB private_blob_of(EVP_PKEY* key) {
  ECCPRIVATEKEYBLOB blob{};
  blob.BitLen = 256;
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  // The failure is already recorded above. Returning the zeroed blob keeps a null number out of
  // BN_bn2binpad.
  if (d == nullptr) return blob;
  BN_bn2binpad(d, blob.PrivateKey + 32, 32);
  // This number is the private key, so its memory is wiped before it is released.
  BN_clear_free(d);
  return blob;
}

// The blob's key as OpenSSL's, through its SubjectPublicKeyInfo.
inline pkey key_of(const ECCPUBLICKEYBLOB& blob) {
  // A fixed prefix of 27 bytes. The lengths inside it are constants too, so exactly 64 bytes of
  // coordinates must follow, which makes 91 in all.
  bytes der = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
               0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
  der.insert(der.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  der.insert(der.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a copy and not the
  // vector's own pointer.
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(key, nullptr);
  return pkey(key);
}

inline bytes der_signature(const ECCSIGNATUREBLOB& s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so freeing sig frees them as well. They must not be freed
  // separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(s.r + 32, 32, nullptr), BN_bin2bn(s.s + 32, 32, nullptr));
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free after
  // the copy.
  const int n = i2d_ECDSA_SIG(sig, &out);
  bytes der(out, out + n);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

inline ECCSIGNATUREBLOB blob_signature(const bytes& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  ECCSIGNATUREBLOB s{};
  // get0 only lends r and s. They die with sig, so they are copied out before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), s.r + 32, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.s + 32, 32);
  ECDSA_SIG_free(sig);
  return s;
}

inline bool openssl_verifies(EVP_PKEY* key, const bytes& id, const bytes& message,
                             const bytes& der) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The ID has to be on the key context, and that context attached to the digest context, before
  // the init call. A context attached in this way still belongs to the caller, which is why both
  // are freed below.
  EVP_PKEY_CTX_set1_id(ctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, ctx);
  // A failed init and a rejected signature both come back as false, with no test failure recorded
  // here, so a caller can also expect a rejection.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

inline bytes openssl_sign(EVP_PKEY* key, const bytes& id, const bytes& message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_CTX_set1_id(ctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, ctx);
  // Two 32-byte integers take at most 33 bytes each with a sign byte, plus 2 for each header and 2
  // for the SEQUENCE: 72 bytes, so 80 is enough. n goes in as the room and comes back as the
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
inline void der_item(bytes& out, std::uint8_t tag, const bytes& v) {
  out.push_back(tag);
  // DER wants the shortest length form: 32 bytes give 20, 200 bytes give 81 C8, and 1000 bytes
  // give 82 03 E8. Two length bytes are the most written here, so v must stay below 65536 bytes.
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
inline bytes integer(const BYTE* field32) {
  // DER integers carry no spare leading zeros. The scan stops at the last byte, so a zero value
  // still yields one byte.
  std::size_t skip = 0;
  while (skip < 31 && field32[skip] == 0) ++skip;
  bytes v;
  // A set top bit would make the integer negative, so a zero byte goes in front: a field starting
  // 9A becomes 33 bytes starting 00 9A.
  if ((field32[skip] & 0x80) != 0) v.push_back(0);
  v.insert(v.end(), field32 + skip, field32 + 32);
  return v;
}
inline bytes cipher_to_der(const ECCCIPHERBLOB& c) {
  // The items are collected first because the SEQUENCE header needs their total length.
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
  // The fill is not zero, so a field nobody wrote does not pass for a cleared one.
  explicit cipher_room(std::size_t n) : storage(sizeof(ECCCIPHERBLOB) + n, 0xEE) {}
  // The pointer leads into storage and is good only while this room lives.
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(storage.data()); }
  bytes storage;
};

// OpenSSL's DER ciphertext in the blob form: the SEQUENCE header, then its four items.
inline cipher_room cipher_from_der(const bytes& der) {
  // The read position, shared with the lambda below. Each read leaves it at the next item, so the
  // calls must follow the order of the items in the SEQUENCE.
  std::size_t at = 0;
  auto read = [&](std::uint8_t tag) {
    EXPECT_EQ(der.at(at), tag);
    std::size_t n = der.at(at + 1);
    at += 2;
    if (n == 0x81) {
      n = der.at(at);
      at += 1;
    } else if (n == 0x82) {
      // The high byte comes first: 82 03 E8 gives 3 * 256 + 232 = 1000.
      n = static_cast<std::size_t>(der.at(at)) << 8 | der.at(at + 1);
      at += 2;
    }
    const std::size_t start = at;
    at += n;
    return bytes(der.begin() + static_cast<std::ptrdiff_t>(start),
                 der.begin() + static_cast<std::ptrdiff_t>(start + n));
  };
  EXPECT_EQ(der.at(0), 0x30);
  // Skips the tag and the length, whose size depends on the body. One byte of C2 leaves the body
  // under 128 bytes and the header at 2, 32 bytes of C2 usually need 3, and 200 need 4.
  at = der.at(1) == 0x81 ? 3 : der.at(1) == 0x82 ? 4 : 2;
  const bytes x = read(0x02);
  const bytes y = read(0x02);
  const bytes hash = read(0x04);
  const bytes c2 = read(0x04);
  cipher_room room(c2.size());
  ECCCIPHERBLOB* c = room.get();
  // Replaces the room's fill in the fixed part, so that the bytes ahead of the right-aligned
  // coordinates are zero.
  std::memset(c, 0, sizeof(ECCCIPHERBLOB));
  // Takes the last 32 bytes at most and aligns them to the end of the field. A 33-byte integer
  // loses its sign byte and lands at offset 32; a 31-byte one lands at offset 33, with a zero
  // before it.
  std::copy(x.end() - std::min<std::ptrdiff_t>(32, static_cast<std::ptrdiff_t>(x.size())), x.end(),
            c->XCoordinate + 64 - std::min<std::size_t>(32, x.size()));
  std::copy(y.end() - std::min<std::ptrdiff_t>(32, static_cast<std::ptrdiff_t>(y.size())), y.end(),
            c->YCoordinate + 64 - std::min<std::size_t>(32, y.size()));
  std::copy(hash.begin(), hash.end(), c->HASH);
  c->CipherLen = static_cast<ULONG>(c2.size());
  std::copy(c2.begin(), c2.end(), c->Cipher);
  return room;
}

inline bytes openssl_encrypt(EVP_PKEY* key, const bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t n = 0;
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  // The first call, without a buffer, only asks for the room needed. The second may write less,
  // since the DER integers vary in length, so the result is cut to the n it reports.
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()), 1);
  bytes out(n);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()), 1);
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A ciphertext that OpenSSL refuses gives nullopt, which stays distinct from an empty plaintext
// and records no test failure here.
inline std::optional<bytes> openssl_decrypt(EVP_PKEY* key, const bytes& der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t n = 0;
  bytes out;
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_decrypt(ctx, nullptr, &n, der.data(), der.size()) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

inline bytes sm4_ecb(const bytes& key, const bytes& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0),
            1);
  // Without padding the output is as long as the input and no final call is needed, but data must
  // be whole 16-byte blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  bytes out(data.size());
  int n = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  // The sum wraps at 256: seed 1 gives 1, 14, 27 and so on. As 13 is odd, the bytes repeat only
  // after 256 positions.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

class skf_sm2_on_token : public ::testing::Test {
 protected:
  // A fatal failure inside open also counts against SetUp, and the test body is then not run.
  void SetUp() override { open("Q5SM2A01", device, app, container); }

  void open(const char* serial, DEVHANDLE& dev, HAPPLICATION& application, HCONTAINER& cont) {
    // The token has to exist under its serial before connect_dev can find it. The later steps
    // build on each other as well: device, application, PIN, container.
    tokens.add(serial);
    ASSERT_EQ(frame::to_status(connect_dev(serial, &dev)), static_cast<ULONG>(SAR_OK));
    char admin[] = "admin-pin";
    char user[] = "user-pin";
    ASSERT_EQ(status(create_application(dev, "APP", admin, 5, user, 5, SECURE_ANYONE_ACCOUNT,
                                        &application)),
              static_cast<ULONG>(SAR_OK));
    ULONG retries = 0;
    ASSERT_EQ(status(verify_pin(application, USER_TYPE, "user-pin", &retries)),
              static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(status(create_container(application, "K", &cont)), static_cast<ULONG>(SAR_OK));
  }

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
    // Passing the key and the ID to the init is what puts Z ahead of the message, so the result is
    // e and not a plain SM3 of the message.
    HANDLE h = nullptr;
    EXPECT_EQ(status(digest_init(dev, SGD_SM3, &key, id.data(), static_cast<ULONG>(id.size()), &h)),
              static_cast<ULONG>(SAR_OK));
    bytes hash(32);
    ULONG length = 32;
    EXPECT_EQ(
        status(digest(h, message.data(), static_cast<ULONG>(message.size()), hash.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(status(close_handle(h)), static_cast<ULONG>(SAR_OK));
    return hash;
  }

  // What the session key encrypts, one block in ECB.
  bytes encrypt_block(HANDLE key, const bytes& block) {
    // Zeroed parameters mean no IV and no padding, so the output is exactly as long as the block
    // and fits the buffer below.
    BLOCKCIPHERPARAM parameters{};
    EXPECT_EQ(status(encrypt_init(key, parameters)), static_cast<ULONG>(SAR_OK));
    bytes out(block.size());
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(
        status(encrypt(key, block.data(), static_cast<ULONG>(block.size()), out.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    return out;
  }

  // What the session key decrypts, one block in ECB.
  bytes decrypt_block(HANDLE key, const bytes& block) {
    BLOCKCIPHERPARAM parameters{};
    EXPECT_EQ(status(decrypt_init(key, parameters)), static_cast<ULONG>(SAR_OK));
    bytes out(block.size());
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(
        status(decrypt(key, block.data(), static_cast<ULONG>(block.size()), out.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    return out;
  }

  // The fixture object is made anew for each test, so the tokens and handles here are not carried
  // from one test to the next.
  test::inproc_tokens tokens;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
};

}  // namespace zq5::skf::sm2_test

// SPDX-License-Identifier: Apache-2.0
// A container on a token with the RSA key pool, the commands it was sent, and the OpenSSL side
// the token's RSA results are checked against: its signatures must verify there, its ciphertexts
// decrypt there, and keys made by OpenSSL must work on it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/der_key.h"
#include "frame/handles.h"
#include "inproc_tokens.h"
#include "skf/application.h"
#include "skf/connection.h"
#include "skf/container.h"
#include "skf/handle_close.h"
#include "skf/pin.h"
#include "skf/public_key_export.h"
#include "skf/rsa.h"
#include "skf/sm2.h"
#include "skf/symmetric.h"

namespace zq5::skf::rsa_test {

using bytes = std::vector<std::uint8_t>;

inline ULONG status(const frame::result& r) {
  return frame::to_status(r);
}

// Typed as ULONG so that comparing it with status() needs no cast.
inline constexpr ULONG k_ok = SAR_OK;

// ---- OpenSSL side ----

struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkey_free>;

// The cast matters: the bit count goes through a variadic argument list, where OpenSSL reads a
// size_t and no conversion takes place.
inline pkey make_key(unsigned bits) {
  return pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// Encodes the private key as PKCS #8 DER, the form private_blob_of hands to the DER parser. The
// key must hold its private part.
inline bytes der_of(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
  // With a null output the call only returns the length, which sizes the buffer for the second
  // call.
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  bytes out(static_cast<std::size_t>(n));
  // The encoder moves the pointer it is given past what it wrote, so it gets a copy and out keeps
  // its start.
  unsigned char* p = out.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  return out;
}

inline RSAPUBLICKEYBLOB public_blob_of(EVP_PKEY* key) {
  RSAPUBLICKEYBLOB blob{};
  // Must start as null: OpenSSL then allocates the numbers, and they are freed below.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  blob.AlgID = SGD_RSA;
  blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
  // The number is set against the end of the field with zeros in front, so a modulus shorter than
  // the field starts with zero bytes and BitLen tells the real size.
  BN_bn2binpad(n, blob.Modulus, sizeof blob.Modulus);
  BN_bn2binpad(e, blob.PublicExponent, sizeof blob.PublicExponent);
  BN_free(n);
  BN_free(e);
  return blob;
}

// The way back from public_blob_of. Leading zeros do not change the number, so the whole field is
// read and BitLen is not needed.
inline pkey key_of(const RSAPUBLICKEYBLOB& blob) {
  BIGNUM* n = BN_bin2bn(blob.Modulus, sizeof blob.Modulus, nullptr);
  BIGNUM* e = BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder only refers to the two numbers until this call, so they must not be freed before
  // it.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // Only the public part is set, so the key can verify and encrypt but not sign or decrypt.
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(n);
  BN_free(e);
  return pkey(key);
}

inline bool openssl_verifies(EVP_PKEY* key, const char* md, const bytes& message,
                             const bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compared with 1 because OpenSSL reports errors with zero or negative values, and a negative
  // one would count as true. The result is kept so that the context is freed on both outcomes.
  const bool ok =
      EVP_DigestVerifyInit_ex(ctx, nullptr, md, nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline bytes openssl_sign(EVP_PKEY* key, const char* md, const bytes& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Goes in as the room, enough for keys up to 4096 bits, and comes back as the signature's
  // length.
  std::size_t n = 512;
  bytes sig(n);
  EVP_DigestSignInit_ex(ctx, nullptr, md, nullptr, nullptr, key, nullptr);
  EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(n);
  return sig;
}

// recover applies the public key to a private-key result and returns the content, which a plain
// yes-or-no verification would not.
enum class pk { encrypt, decrypt, recover };
// Runs one RSA operation with the given padding. Failure is an empty optional rather than an empty
// vector, so tests can tell it from an empty result.
inline std::optional<bytes> openssl_pk(EVP_PKEY* key, pk op, const bytes& in, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bytes out(512);
  std::size_t n = out.size();
  int ok = 0;
  if (op == pk::encrypt) {
    ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
         EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
  } else if (op == pk::decrypt) {
    ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
         EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
  } else {
    ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
         EVP_PKEY_verify_recover(ctx, out.data(), &n, in.data(), in.size()) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  // Checked after the context is freed, so the early return leaks nothing.
  if (ok == 0) return std::nullopt;
  out.resize(n);
  return out;
}

// Runs a whole message through one cipher in a single update. With pad false the input must be a
// whole number of blocks for a block mode such as ECB.
inline bytes openssl_cipher(const char* name, const bytes& key, const bytes& iv, const bytes& in,
                            bool encrypt, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  // Encryption with padding can add up to one block, so the output needs more room than the input.
  bytes out(in.size() + 32);
  int n = 0;
  int tail = 0;
  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                     nullptr);
  // The setting belongs to the context and has to be made before the final step, where padding is
  // added or removed.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  // The last block goes behind the n bytes already written, and the result is then cut to n +
  // tail.
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

inline bytes sha_digest(const char* name, const bytes& message) {
  // 64 bytes hold the longest digest of the SHA-2 family; the vector is cut to the real length
  // below.
  bytes out(64);
  unsigned int n = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_Digest(message.data(), message.size(), out.data(), &n, md, nullptr);
  EVP_MD_free(md);
  out.resize(n);
  return out;
}

// DigestInfo written out byte by byte from the algorithm identifiers' DER.
inline bytes digest_info(const char* name, const bytes& message) {
  // name must be SHA1, SHA256 or SM3, since the last branch takes whatever is not one of the first
  // two.
  bytes prefix;
  if (std::strcmp(name, "SHA1") == 0)
    prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
              0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  else if (std::strcmp(name, "SHA256") == 0)
    prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  else  // SM3, 1.2.156.10197.1.401
    prefix = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
              0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
  const bytes d = sha_digest(name, message);
  prefix.insert(prefix.end(), d.begin(), d.end());
  return prefix;
}

// EXPECT rather than ASSERT, because a function that returns a value cannot be left by ASSERT.
// After a failed parse the test goes on and is still marked as failed.
inline RSAPRIVATEKEYBLOB private_blob_of(EVP_PKEY* key) {
  const bytes der = der_of(key);
  RSAPRIVATEKEYBLOB blob{};
  EXPECT_EQ(crypto::der_to_rsa_private_blob(der.data(), der.size(), &blob), 0);
  return blob;
}

// Repeatable test data: seed 5 gives 5, 16, 27, 38. As 11 is odd, the values repeat only after 256
// bytes, so shifted or swapped blocks do not compare equal.
inline bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 11);
  return b;
}

// ---- The token side ----

class rsa_on_token : public ::testing::Test {
 protected:
  // Each step needs the handle from the one before: device, application, container. A failed
  // ASSERT here keeps the test body from running with null handles.
  void SetUp() override {
    vtoken::target_config config;
    config.hardware.rsa_key_pool = true;
    // The token must exist before connect_dev can find it by its serial. The pointer is kept so
    // that tests can read the commands it received.
    token = &tokens.add("Q5RSA001", config);
    ASSERT_EQ(status(connect_dev("Q5RSA001", &device)), k_ok);
    char admin[] = "admin-pin";
    char user[] = "user-pin";
    ASSERT_EQ(
        status(create_application(device, "APP", admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app)),
        k_ok);
    ULONG retries = 0;
    // The user PIN is verified once here, so tests start with the user logged in and need no login
    // of their own.
    ASSERT_EQ(status(verify_pin(app, USER_TYPE, "user-pin", &retries)), k_ok);
    ASSERT_EQ(status(create_container(app, "K", &container)), k_ok);
  }

  // Creates the container's key pair on the token and returns the public half, which key_of turns
  // into an OpenSSL key.
  RSAPUBLICKEYBLOB generate(ULONG bits) {
    RSAPUBLICKEYBLOB blob{};
    EXPECT_EQ(status(gen_rsa_key_pair(container, bits, &blob)), k_ok);
    return blob;
  }

  // 256 bytes take a signature of up to 2048 bits; a 1024-bit key leaves 128 after the resize.
  bytes sign(const bytes& data) {
    bytes sig(256);
    ULONG length = static_cast<ULONG>(sig.size());
    EXPECT_EQ(status(rsa_sign_data(container, data.data(), static_cast<ULONG>(data.size()),
                                   sig.data(), &length)),
              k_ok);
    sig.resize(length);
    return sig;
  }

  // A position in the token's command list. Take it before the calls under test and pass it to
  // chain_of or sent_since, or compare two marks to show that nothing was sent.
  std::size_t mark() const { return token->apdus.size(); }
  // The commands since the mark as one chain of `ins`: the header's data length and the sum of
  // the pieces' (0, 0 when anything else was sent or the chain bit is wrong).
  std::pair<std::size_t, std::size_t> chain_of(std::size_t mark, std::uint8_t ins) const {
    std::pair<std::size_t, std::size_t> out{0, 0};
    for (std::size_t i = mark; i < token->apdus.size(); ++i) {
      const bytes& a = token->apdus[i];
      const bool last = i + 1 == token->apdus.size();
      // The chain bit 0x10 must be set on every command but the last. Seven bytes are the least
      // that hold the length read below.
      if (a.size() < 7 || a[1] != ins || ((a[0] & 0x10) != 0) == last) return {0, 0};
      // The length is two bytes, high byte first: 01 00 is 256. With pieces of 256 and 44 bytes
      // after a 5-byte header the result is 5 and 300.
      const std::size_t length = static_cast<std::size_t>(a[5] << 8 | a[6]);
      (i == mark ? out.first : out.second) += length;
    }
    return out;
  }
  // Commands sent since the mark, by INS.
  std::vector<std::uint8_t> sent_since(std::size_t mark) const {
    std::vector<std::uint8_t> out;
    // Reads the second byte unchecked, so it expects commands of at least two bytes.
    for (std::size_t i = mark; i < token->apdus.size(); ++i) out.push_back(token->apdus[i][1]);
    return out;
  }

  // Owns the simulated tokens; the pointer below refers to one of them and is valid only as long
  // as this member lives.
  test::inproc_tokens tokens;
  test::inproc_token* token = nullptr;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
};

}  // namespace zq5::skf::rsa_test

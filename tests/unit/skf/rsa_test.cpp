// SPDX-License-Identifier: Apache-2.0
// RSA through the library to the virtual token, with OpenSSL on the other side: its signatures
// must verify there, its ciphertexts decrypt there, and keys made by OpenSSL must work on it.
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

namespace zq5::skf {
namespace {

using bytes = std::vector<std::uint8_t>;

// Runs RSA operations on an in-process token and compares the outcome with OpenSSL, which takes
// the other side of signing, encryption, key wrapping and key import. Conversion helpers carry
// keys between EVP_PKEY and the SKF blobs, so that one key can be used on both sides. The fixture
// connects the token, creates an application, verifies the user PIN and creates a container, in
// that order; tests then generate or import a pair before using it. The token's command log, read
// from a mark onwards, shows what was sent or that nothing was.
ULONG status(const frame::result& r) {
  return frame::to_status(r);
}

constexpr ULONG k_ok = SAR_OK;

// ---- OpenSSL side ----

struct pkey_free {
  // unique_ptr does not call its deleter for a null pointer, so a failed key creation needs no
  // special case here.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkey_free>;

// EVP_PKEY_Q_keygen is variadic and reads the RSA length as a size_t, so the cast is required: a
// plain unsigned would be passed with the wrong width on 64-bit platforms. A failure yields an
// empty pkey.
pkey make_key(unsigned bits) {
  return pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// Encodes the private key as an unencrypted PKCS #8 structure, the form the import tests encrypt
// and private_blob_of converts. The key must contain its private half.
bytes der_of(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
  // With a null output i2d only returns the length, which sizes the vector for the second call.
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  bytes out(static_cast<std::size_t>(n));
  // i2d moves the pointer it is given past the written bytes, so it gets a copy.
  unsigned char* p = out.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  return out;
}

// Exports only the public half, whatever the key contains. Blob numbers are big-endian and
// right-aligned in fixed fields: a 1024-bit modulus fills the last 128 of the 256 modulus bytes,
// and the exponent 65537 becomes 00 01 00 01.
RSAPUBLICKEYBLOB public_blob_of(EVP_PKEY* key) {
  RSAPUBLICKEYBLOB blob{};
  // Both must start as null, which makes EVP_PKEY_get_bn_param allocate them; this function then
  // owns them and frees them below.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  blob.AlgID = SGD_RSA;
  blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
  BN_bn2binpad(n, blob.Modulus, sizeof blob.Modulus);
  BN_bn2binpad(e, blob.PublicExponent, sizeof blob.PublicExponent);
  BN_free(n);
  BN_free(e);
  return blob;
}

// The inverse of public_blob_of. The result has no private half, so it can encrypt, verify and
// recover, but not decrypt or sign.
pkey key_of(const RSAPUBLICKEYBLOB& blob) {
  // The whole field is read whatever BitLen says, because leading zero bytes do not change the
  // number.
  BIGNUM* n = BN_bin2bn(blob.Modulus, sizeof blob.Modulus, nullptr);
  BIGNUM* e = BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder keeps only pointers to n and e until this call copies their values, so they must
  // not be freed earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Stays null when the key cannot be built, and the returned pkey is then empty.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(n);
  BN_free(e);
  return pkey(key);
}

// OpenSSL hashes the message itself and applies its default RSA padding, PKCS #1 v1.5.
// EVP_DigestVerify returns 0 for a wrong signature and may return a negative value for other
// errors; comparing with 1 turns both into false.
bool openssl_verifies(EVP_PKEY* key, const char* md, const bytes& message, const bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit_ex(ctx, nullptr, md, nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bytes openssl_sign(EVP_PKEY* key, const char* md, const bytes& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Passes the buffer's capacity in and receives the signature's length back, for example 128 for
  // a 1024-bit key. 512 bytes are enough for keys up to 4096 bits.
  std::size_t n = 512;
  bytes sig(n);
  EVP_DigestSignInit_ex(ctx, nullptr, md, nullptr, nullptr, key, nullptr);
  EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(n);
  return sig;
}

// recover is the public operation on a signature: it returns the block that was signed instead of
// a yes or no.
enum class pk { encrypt, decrypt, recover };
// Any failed step gives nullopt, which compares unequal to a byte vector, so tests can compare the
// result directly. With RSA_PKCS1_PADDING the padding is added or stripped; with RSA_NO_PADDING
// the input must be as long as the modulus and the full block comes back.
std::optional<bytes> openssl_pk(EVP_PKEY* key, pk op, const bytes& in, int padding) {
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
  if (ok == 0) return std::nullopt;
  out.resize(n);
  return out;
}

// With padding, encryption always adds 1 to 16 bytes for SM4, so 1164 bytes become 1168 and 64
// would become 80. Without it the input must be whole blocks and the length stays the same.
bytes openssl_cipher(const char* name, const bytes& key, const bytes& iv, const bytes& in,
                     bool encrypt, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  // Leaves room for the extra padding block, which is at most 16 bytes for the ciphers used here.
  bytes out(in.size() + 32);
  int n = 0;
  int tail = 0;
  // ECB takes no IV, so callers pass an empty vector, which becomes a null pointer here.
  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                     nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  // The final call writes behind the n bytes already produced, and the two counts together give
  // the real length.
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

bytes sha_digest(const char* name, const bytes& message) {
  // 64 bytes hold the longest digest of the SHA-2 family; the vector is cut to the real length
  // afterwards, 20 bytes for SHA1 and 32 for SHA256 and SM3.
  bytes out(64);
  unsigned int n = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_Digest(message.data(), message.size(), out.data(), &n, md, nullptr);
  EVP_MD_free(md);
  out.resize(n);
  return out;
}

// DigestInfo written out byte by byte from the algorithm identifiers' DER.
bytes digest_info(const char* name, const bytes& message) {
  // Only SHA1, SHA256 and SM3 may be passed, since any other name would get the SM3 prefix in
  // front of its own digest.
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
  // The digest goes last. The totals are 15 + 20 = 35 bytes for SHA1, 19 + 32 = 51 for SHA256 and
  // 18 + 32 = 50 for SM3, all below the 117 bytes a 1024-bit key can sign with PKCS #1 padding.
  const bytes d = sha_digest(name, message);
  prefix.insert(prefix.end(), d.begin(), d.end());
  return prefix;
}

// Goes through the library's own DER conversion, so tests that import this blob exercise that code
// as well. A failed conversion is recorded, but the blob is still returned.
RSAPRIVATEKEYBLOB private_blob_of(EVP_PKEY* key) {
  const bytes der = der_of(key);
  RSAPRIVATEKEYBLOB blob{};
  EXPECT_EQ(crypto::der_to_rsa_private_blob(der.data(), der.size(), &blob), 0);
  return blob;
}

// Repeatable test data: byte i is seed + 11 * i modulo 256, so seed 3 gives 3, 14, 25, 36. As 11
// is odd, the values repeat only after 256 bytes, and shifted or swapped blocks show up in a
// comparison.
bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 11);
  return b;
}

// ---- The token side ----

class rsa_on_token : public ::testing::Test {
 protected:
  // Each step uses the handle or login of the one before: the device for the application, the
  // application for the PIN and the container. A failed ASSERT returns from this function only, so
  // a derived SetUp that calls it continues.
  void SetUp() override {
    vtoken::target_config config;
    config.hardware.rsa_key_pool = true;
    token = &tokens.add("Q5RSA001", config);
    ASSERT_EQ(status(connect_dev("Q5RSA001", &device)), k_ok);
    char admin[] = "admin-pin";
    char user[] = "user-pin";
    ASSERT_EQ(
        status(create_application(device, "APP", admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app)),
        k_ok);
    ULONG retries = 0;
    ASSERT_EQ(status(verify_pin(app, USER_TYPE, "user-pin", &retries)), k_ok);
    ASSERT_EQ(status(create_container(app, "K", &container)), k_ok);
  }

  // Creates a pair in the fixture's container; tests sign with it through slot 1. The check is
  // EXPECT because ASSERT macros cannot be used in a function that returns a value.
  RSAPUBLICKEYBLOB generate(ULONG bits) {
    RSAPUBLICKEYBLOB blob{};
    EXPECT_EQ(status(gen_rsa_key_pair(container, bits, &blob)), k_ok);
    return blob;
  }

  // Signs with the container's generated pair, so generate has to come first. The data is padded
  // but not hashed; callers that want a normal signature pass a DigestInfo.
  bytes sign(const bytes& data) {
    bytes sig(256);
    ULONG length = static_cast<ULONG>(sig.size());
    EXPECT_EQ(status(rsa_sign_data(container, data.data(), static_cast<ULONG>(data.size()),
                                   sig.data(), &length)),
              k_ok);
    // The buffer fits the larger key; a 1024-bit signature is cut to 128 bytes here.
    sig.resize(length);
    return sig;
  }

  // Counts commands, not bytes: the difference of two marks is the number of commands sent between
  // them.
  std::size_t mark() const { return token->apdus.size(); }
  // The commands since the mark as one chain of `ins`: the header's data length and the sum of
  // the pieces' (0, 0 when anything else was sent or the chain bit is wrong).
  std::pair<std::size_t, std::size_t> chain_of(std::size_t mark, std::uint8_t ins) const {
    std::pair<std::size_t, std::size_t> out{0, 0};
    for (std::size_t i = mark; i < token->apdus.size(); ++i) {
      const bytes& a = token->apdus[i];
      const bool last = i + 1 == token->apdus.size();
      // Bit 0x10 of the class byte says that more pieces follow, so it must be set on all pieces
      // but the last. The comparison is true in both wrong cases: set on the last piece, or clear
      // on an earlier one.
      if (a.size() < 7 || a[1] != ins || ((a[0] & 0x10) != 0) == last) return {0, 0};
      // The length is read as two big-endian bytes at offsets 5 and 6, so 02 00 means 512.
      const std::size_t length = static_cast<std::size_t>(a[5] << 8 | a[6]);
      (i == mark ? out.first : out.second) += length;
    }
    return out;
  }
  // Commands sent since the mark, by INS.
  std::vector<std::uint8_t> sent_since(std::size_t mark) const {
    std::vector<std::uint8_t> out;
    // Each piece of a chain is its own entry, so one chained import yields its INS several times.
    for (std::size_t i = mark; i < token->apdus.size(); ++i) out.push_back(token->apdus[i][1]);
    return out;
  }

  test::inproc_tokens tokens;
  // Points at the object returned by tokens.add and is not freed here.
  test::inproc_token* token = nullptr;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
};

TEST_F(rsa_on_token, signatures_verify_in_openssl_and_openssl_signatures_verify_here) {
  const bytes message = pattern(1000, 3);
  for (const ULONG bits : {1024UL, 2048UL}) {
    const RSAPUBLICKEYBLOB blob = generate(bits);
    ASSERT_EQ(blob.BitLen, bits);
    const pkey pub = key_of(blob);
    for (const char* md : {"SHA1", "SHA256"}) {
      // One trace line per digest and key length, so a failure names the combination.
      SCOPED_TRACE(std::string(md) + " " + std::to_string(bits));
      // RSASignData pads what it is given: the DigestInfo built here.
      const bytes sig = sign(digest_info(md, message));
      ASSERT_EQ(sig.size(), bits / 8);
      EXPECT_TRUE(openssl_verifies(pub.get(), md, message, sig));
      // RSASignEx hashes on the token.
      bytes sig_ex(256);
      ULONG length = static_cast<ULONG>(sig_ex.size());
      // The same digest is named twice: by string for OpenSSL and by SGD constant for the library.
      const ULONG hash = std::strcmp(md, "SHA1") == 0 ? SGD_SHA1 : SGD_SHA256;
      // Only the first 200 bytes are signed, which stays within the 244-byte limit of RSASignEx;
      // the OpenSSL check below must therefore use the same 200 bytes.
      ASSERT_EQ(
          status(rsa_sign_ex(container, 1, hash, message.data(), 200, sig_ex.data(), &length)),
          k_ok);
      sig_ex.resize(length);
      EXPECT_TRUE(
          openssl_verifies(pub.get(), md, bytes(message.begin(), message.begin() + 200), sig_ex));
      EXPECT_EQ(
          status(rsa_verify_ex(container, 1, hash, message.data(), 200, sig_ex.data(), length)),
          k_ok);
      // rsa_verify expects the DigestInfo, while ext_rsa_verify takes the message and a hash
      // identifier. The same signature has to pass both ways.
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
      // Changes the last message byte, so a hash that stopped short of the end would be noticed.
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
  // The token never generated or imported this pair; the blob passed to each call is its only
  // source for the public key.
  const RSAPUBLICKEYBLOB other_blob = public_blob_of(other.get());
  const bytes theirs = openssl_sign(other.get(), "SHA256", message);
  EXPECT_EQ(status(ext_rsa_verify(device, &other_blob, SGD_SHA256, message.data(),
                                  static_cast<ULONG>(message.size()), theirs.data(),
                                  static_cast<ULONG>(theirs.size()))),
            k_ok);
}

// Pairs each limit with the value just above it and watches the command log, so that a refusal by
// the token itself would not pass for a refusal by the library.
TEST_F(rsa_on_token, size_limits) {
  // The limits in the table depend on this key length; a 1024-bit pair would allow only 128 - 11 =
  // 117 bytes.
  generate(2048);
  struct row {
    const char* what;
    ULONG length;
    bool sign_ex;
    ULONG expected;
  };
  const row rows[] = {
      {"RSASignData at its limit", 245, false, k_ok},
      {"RSASignData one over", 246, false, SAR_INVALIDPARAMERR},
      {"RSASignEx at its limit", 244, true, k_ok},
      {"RSASignEx one over", 245, true, SAR_INVALIDPARAMERR},
  };
  const bytes data = pattern(300, 9);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t before = mark();
    bytes sig(256);
    ULONG length = 256;
    const ULONG got =
        r.sign_ex ? status(rsa_sign_ex(container, 1, SGD_SHA256, data.data(), r.length, sig.data(),
                                       &length))
                  : status(rsa_sign_data(container, data.data(), r.length, sig.data(), &length));
    EXPECT_EQ(got, r.expected);
    // An accepted request costs exactly one command, and a refused one costs none.
    EXPECT_EQ(mark() - before, r.expected == k_ok ? 1U : 0U);
    if (r.expected == k_ok) {
      EXPECT_EQ(length, 256U);
    }
  }
  // Verification takes signatures of the two key lengths only.
  const RSAPUBLICKEYBLOB blob = generate(1024);
  for (const ULONG length : {64UL, 127UL, 129UL, 512UL}) {
    const std::size_t before = mark();
    EXPECT_EQ(status(rsa_verify(device, &blob, data.data(), 20, data.data(), length)),
              static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(mark(), before);
  }
  // Key lengths and an external public operation asked for its length alone: nothing sent.
  const std::size_t before = mark();
  RSAPUBLICKEYBLOB unused{};
  EXPECT_EQ(status(gen_rsa_key_pair(container, 1536, &unused)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  auto ext = std::make_unique<RSAPRIVATEKEYBLOB>();
  EXPECT_EQ(status(gen_ext_rsa_key(device, 4096, ext.get())),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  ULONG length = 0;
  EXPECT_EQ(status(ext_rsa_pub_key_operation(device, &blob, data.data(), 256, nullptr, &length)),
            k_ok);
  EXPECT_EQ(length, 256U);
  EXPECT_EQ(mark(), before);
}

// Uses a pair known to both sides: made by OpenSSL, converted to a blob and imported into slot 0.
// Each direction can then be checked with an independent implementation, instead of the token
// undoing its own work.
TEST_F(rsa_on_token, encryption_round_trips_with_openssl_on_either_side) {
  for (const unsigned bits : {1024U, 2048U}) {
    SCOPED_TRACE(bits);
    const pkey key = make_key(bits);
    const RSAPRIVATEKEYBLOB blob = private_blob_of(key.get());
    ASSERT_EQ(status(import_plain_rsa_key_pair(container, &blob)), k_ok);
    // The longest plaintext PKCS #1 encryption accepts: 117 bytes for 1024 bits and 245 for 2048.
    const bytes plain = pattern(bits / 8 - 11, 5);
    // Token encrypts, OpenSSL decrypts.
    bytes cipher(1024);
    ULONG length = static_cast<ULONG>(cipher.size());
    ASSERT_EQ(status(rsa_encrypt(container, 0, plain.data(), static_cast<ULONG>(plain.size()),
                                 cipher.data(), &length)),
              k_ok);
    cipher.resize(length);
    EXPECT_EQ(openssl_pk(key.get(), pk::decrypt, cipher, RSA_PKCS1_PADDING), plain);
    // OpenSSL encrypts, the token decrypts.
    const std::optional<bytes> theirs =
        openssl_pk(key.get(), pk::encrypt, plain, RSA_PKCS1_PADDING);
    // The optional is dereferenced below, so an encryption failure has to stop the test here.
    ASSERT_TRUE(theirs);
    bytes back(1024);
    length = static_cast<ULONG>(back.size());
    ASSERT_EQ(status(rsa_decrypt(container, 0, theirs->data(), static_cast<ULONG>(theirs->size()),
                                 back.data(), &length)),
              k_ok);
    back.resize(length);
    EXPECT_EQ(back, plain);
    // A buffer one byte short gets the length, never the result.
    bytes small(plain.size() - 1, 0xEE);
    length = static_cast<ULONG>(small.size());
    EXPECT_EQ(status(rsa_decrypt(container, 0, theirs->data(), static_cast<ULONG>(theirs->size()),
                                 small.data(), &length)),
              static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(length, plain.size());
    EXPECT_EQ(small, bytes(plain.size() - 1, 0xEE));
    // Raw operations agree with OpenSSL's unpadded ones.
    bytes block = pattern(bits / 8, 1);
    // Raw RSA works on numbers below the modulus. The modulus has its top bit set, so a block of
    // the same length that starts with 01 is always smaller.
    block[0] = 0x01;
    bytes raw(512);
    length = static_cast<ULONG>(raw.size());
    ASSERT_EQ(status(rsa_private_operation(container, 0, block.data(),
                                           static_cast<ULONG>(block.size()), raw.data(), &length)),
              k_ok);
    raw.resize(length);
    // Undoes the token's private operation with OpenSSL's public one; the token's public operation
    // below must return the same block.
    EXPECT_EQ(openssl_pk(key.get(), pk::recover, raw, RSA_NO_PADDING), block);
    bytes again(512);
    length = static_cast<ULONG>(again.size());
    ASSERT_EQ(status(rsa_public_operation(container, 0, raw.data(), static_cast<ULONG>(raw.size()),
                                          again.data(), &length)),
              k_ok);
    again.resize(length);
    EXPECT_EQ(again, block);
  }
}

// Follows one SM4 session key from the token to two receivers. Decrypting the wrapped value is not
// enough on its own: the token's ciphertext must also open with it, which shows that the exported
// key is the one behind the handle.
TEST_F(rsa_on_token, exported_session_keys_open_with_openssl_and_decrypt_the_tokens_ciphertext) {
  generate(1024);
  const pkey receiver = make_key(2048);
  const RSAPUBLICKEYBLOB receiver_blob = public_blob_of(receiver.get());
  // Too small a buffer: the length, and no command, so no key exists that nobody received.
  bytes wrapped(100);
  // 100 bytes are fewer than the 256 that a 2048-bit receiver key produces.
  ULONG length = static_cast<ULONG>(wrapped.size());
  HANDLE key = nullptr;
  std::size_t before = mark();
  EXPECT_EQ(status(rsa_export_session_key(container, SGD_SM4_ECB, &receiver_blob, wrapped.data(),
                                          &length, &key)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 256U);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(mark(), before);

  wrapped.assign(256, 0);
  length = 256;
  ASSERT_EQ(status(rsa_export_session_key(container, SGD_SM4_ECB, &receiver_blob, wrapped.data(),
                                          &length, &key)),
            k_ok);
  ASSERT_EQ(length, 256U);
  const std::optional<bytes> value =
      openssl_pk(receiver.get(), pk::decrypt, wrapped, RSA_PKCS1_PADDING);
  ASSERT_TRUE(value);
  // An SM4 key is 16 bytes; the PKCS #1 padding has already been removed.
  ASSERT_EQ(value->size(), 16U);
  const bytes plain = pattern(64, 7);
  // ECB uses no IV, so the zeroed parameters are enough.
  BLOCKCIPHERPARAM parameters{};
  ASSERT_EQ(status(encrypt_init(key, parameters)), k_ok);
  bytes cipher(64);
  ULONG cipher_length = 64;
  ASSERT_EQ(status(encrypt(key, plain.data(), 64, cipher.data(), &cipher_length)), k_ok);
  // The plaintext is exactly four blocks, so neither side pads.
  EXPECT_EQ(openssl_cipher("SM4-ECB", *value, {}, cipher, false, false), plain);

  // The same key wrapped again by its handle, under another receiver's key.
  const pkey second = make_key(1024);
  const RSAPUBLICKEYBLOB second_blob = public_blob_of(second.get());
  bytes again(128);
  ULONG again_length = 128;
  ASSERT_EQ(
      status(rsa_export_session_key_by_handle(key, &second_blob, again.data(), &again_length)),
      k_ok);
  again.resize(again_length);
  // Comparing the two optionals is meaningful because value was asserted above; two failed
  // decryptions could otherwise compare equal.
  EXPECT_EQ(openssl_pk(second.get(), pk::decrypt, again, RSA_PKCS1_PADDING), value);
  // The export handed the key handle to the caller, who has to close it.
  EXPECT_EQ(status(close_handle(key)), k_ok);
}

// Adds what an encrypted import needs: a signing pair on the token whose public half wraps session
// keys, and an OpenSSL pair to be imported. The container holds only the signing pair at the
// start, so slot 0 works only after a successful import.
class rsa_imports : public rsa_on_token {
 protected:
  // generate uses the container, so the base SetUp comes first; signing_key is derived from the
  // blob that generate returns.
  void SetUp() override {
    rsa_on_token::SetUp();
    signing = generate(1024);
    signing_key = key_of(signing);
    imported = make_key(1024);
  }

  // PKCS #1 encryption uses random padding, so two calls with the same session key give different
  // bytes, each 128 long. The session key must fit in 117 bytes.
  bytes wrap(const bytes& session) {
    return *openssl_pk(signing_key.get(), pk::encrypt, session, RSA_PKCS1_PADDING);
  }

  // The exchange slot holds `imported` when it signs what OpenSSL verifies with its public key.
  void expect_imported() {
    const bytes message = pattern(100, 2);
    bytes sig(256);
    ULONG length = 256;
    ASSERT_EQ(
        status(rsa_sign_ex(container, 0, SGD_SHA256, message.data(), 100, sig.data(), &length)),
        k_ok);
    sig.resize(length);
    // A signature by the wrong pair would still be produced without an error; only the check
    // against the public key of imported reveals it.
    EXPECT_TRUE(openssl_verifies(imported.get(), "SHA256", message, sig));
  }

  // Every temporary key the import made was destroyed on the token.
  void expect_keys_closed(std::size_t since) {
    const std::vector<std::uint8_t> ins = sent_since(since);
    const auto made = std::count(ins.begin(), ins.end(), std::uint8_t{0x12});
    const auto destroyed = std::count(ins.begin(), ins.end(), std::uint8_t{0xC4});
    // Demands one creation before comparing the counts, as 0 created and 0 destroyed would also be
    // equal.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(destroyed, made);
  }

  RSAPUBLICKEYBLOB signing{};
  pkey signing_key;
  pkey imported;
};

// Algorithm 0 with a null wrapped key means that the blob is sent as it is, without a session key.
TEST_F(rsa_imports, plain_blob_from_the_der_conversion) {
  const RSAPRIVATEKEYBLOB blob = private_blob_of(imported.get());
  const std::size_t before = mark();
  ASSERT_EQ(status(import_rsa_key_pair(container, 0, nullptr, 0,
                                       reinterpret_cast<const BYTE*>(&blob), sizeof blob)),
            k_ok);
  // The header (app, cont), then the 1164 blob bytes in chained pieces.
  EXPECT_EQ(chain_of(before, 0x20), (std::pair<std::size_t, std::size_t>{4, sizeof blob}));
  expect_imported();
}

// The importer gets a 16-byte session key and no IV from the caller, so the test must build the
// same 24-byte key and use the library's own IV constant.
TEST_F(rsa_imports, triple_des_der_under_the_fixed_iv) {
  bytes session = pattern(16, 40);
  bytes des_key = session;
  des_key.insert(des_key.end(), session.begin(), session.begin() + 8);
  const bytes iv(k_import_3des_iv.begin(), k_import_3des_iv.end());
  const bytes data =
      openssl_cipher("DES-EDE3-CBC", des_key, iv, der_of(imported.get()), true, true);
  const bytes wrapped = wrap(session);
  const std::size_t before = mark();
  ASSERT_EQ(status(import_rsa_key_pair(container, 0x1002, wrapped.data(),
                                       static_cast<ULONG>(wrapped.size()), data.data(),
                                       static_cast<ULONG>(data.size()))),
            k_ok);
  // Comes before expect_imported, so that only the import's commands are counted.
  expect_keys_closed(before);
  expect_imported();
}

TEST_F(rsa_imports, blob_encrypted_for_the_token) {
  const bytes session = pattern(16, 60);
  const RSAPRIVATEKEYBLOB blob = private_blob_of(imported.get());
  const bytes plain(reinterpret_cast<const std::uint8_t*>(&blob),
                    reinterpret_cast<const std::uint8_t*>(&blob) + sizeof blob);
  const bytes data = openssl_cipher("SM4-ECB", session, {}, plain, true, true);
  // 1164 bytes padded to the next multiple of 16. This length sets the encrypted blob apart from
  // the encrypted DER of the next test.
  ASSERT_EQ(data.size(), 1168U);
  const bytes wrapped = wrap(session);
  const std::size_t before = mark();
  ASSERT_EQ(status(import_rsa_key_pair(container, SGD_SM4_ECB, wrapped.data(),
                                       static_cast<ULONG>(wrapped.size()), data.data(),
                                       static_cast<ULONG>(data.size()))),
            k_ok);
  // The token decrypts: one chain of "ImportRSAKeyPair", no session key on the host's side.
  EXPECT_EQ(chain_of(before, 0x56),
            (std::pair<std::size_t, std::size_t>{4 + 8 + wrapped.size() + 8, data.size()}));
  expect_imported();
}

TEST_F(rsa_imports, enveloped_der_padded_or_not) {
  const bytes session = pattern(16, 80);
  const bytes der = der_of(imported.get());
  bytes zero_filled = der;
  // Integer division rounds up to a whole block, for example (634 + 15) / 16 * 16 = 640.
  zero_filled.resize((der.size() + 15) / 16 * 16, 0);
  struct row {
    const char* what;
    bytes data;
  };
  // Both rows hold the same DER and differ only in what follows it: padding bytes that state their
  // own count, or plain zeros.
  const row rows[] = {
      {"PKCS #7 padded", openssl_cipher("SM4-ECB", session, {}, der, true, true)},
      {"zero-filled to the block",
       openssl_cipher("SM4-ECB", session, {}, zero_filled, true, false)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NE(r.data.size(), 1168U);
    const bytes wrapped = wrap(session);
    const std::size_t before = mark();
    ASSERT_EQ(status(import_rsa_key_pair(container, SGD_SM4_ECB, wrapped.data(),
                                         static_cast<ULONG>(wrapped.size()), r.data.data(),
                                         static_cast<ULONG>(r.data.size()))),
              k_ok);
    // Unlike the blob case, DER is opened through one temporary key on the token, which has to be
    // gone afterwards.
    expect_keys_closed(before);
    expect_imported();
  }
}

// The wrapped key and the encryption are valid, so decryption succeeds and the refusal has to come
// from looking at the plaintext.
TEST_F(rsa_imports, data_that_is_no_key_is_refused_and_nothing_is_loaded) {
  const bytes session = pattern(16, 90);
  const bytes wrapped = wrap(session);
  bytes junk = pattern(640, 1);
  junk[0] = 0x30;  // looks like the start of a DER sequence, is not one
  struct row {
    const char* what;
    ULONG algorithm;
    bytes data;
  };
  bytes des_key = session;
  des_key.insert(des_key.end(), session.begin(), session.begin() + 8);
  const row rows[] = {
      {"enveloped", SGD_SM4_ECB, openssl_cipher("SM4-ECB", session, {}, junk, true, true)},
      {"triple DES", 0x1002,
       openssl_cipher("DES-EDE3-CBC", des_key, bytes(8, 0), junk, true, true)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t before = mark();
    EXPECT_NE(status(import_rsa_key_pair(container, r.algorithm, wrapped.data(),
                                         static_cast<ULONG>(wrapped.size()), r.data.data(),
                                         static_cast<ULONG>(r.data.size()))),
              k_ok);
    const std::vector<std::uint8_t> ins = sent_since(before);
    EXPECT_EQ(std::count(ins.begin(), ins.end(), std::uint8_t{0x20}), 0);  // no key load
    // An early return on bad data must still destroy the session key.
    expect_keys_closed(before);
  }
  // The exchange slot stays empty.
  bytes out(256);
  ULONG length = 256;
  // The signing pair alone does not make slot 0 usable, so a success here would mean that
  // something had been loaded.
  EXPECT_NE(status(rsa_encrypt(container, 0, session.data(), 16, out.data(), &length)), k_ok);
}

TEST_F(rsa_on_token, external_key_pairs_in_working_memory) {
  for (const ULONG bits : {1024UL, 2048UL}) {
    SCOPED_TRACE(bits);
    auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
    ASSERT_EQ(status(gen_ext_rsa_key(device, bits, blob.get())), k_ok);
    EXPECT_EQ(blob->AlgID, static_cast<ULONG>(SGD_RSA));
    EXPECT_EQ(blob->BitLen, bits);
    RSAPUBLICKEYBLOB pub{};
    // The private blob starts with the same fields as the public one: algorithm, length, modulus
    // and exponent. Its first 268 bytes can therefore be copied as a public blob.
    std::memcpy(&pub, blob.get(), sizeof pub);
    const pkey pub_key = key_of(pub);
    bytes block = pattern(bits / 8, 4);
    // A leading zero keeps the block below the modulus, which raw RSA requires.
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
    // The ciphertext is as long as the modulus whatever the size of the secret: 32 bytes become
    // 128 or 256.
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
  // Both RSA rows expect 4 + 4 + 256 + 4 = 268, because the modulus field has a fixed size; the
  // SM2 blob is 4 + 64 + 64 = 132.
  const row rows[] = {{"RSA-1024", 1024, 268}, {"RSA-2048", 2048, 268}, {"SM2", 0, 132}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    HCONTAINER holder = nullptr;
    // The row's label doubles as the container name, so labels must differ within the application.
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
    // On input length is the capacity, on output the bytes written. 300 is larger than either
    // blob, so the returned value must shrink.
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
  // The second round uses the RSA key again after an SM2 signature, which catches a pair that
  // works once and is then displaced by the other.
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

// A token whose answers do not fit: never SAR_OK, nothing half-made.
TEST_F(rsa_on_token, answers_that_do_not_fit_fail) {
  // Made before answers are replaced: it serves as the signing pair for the last row and as the
  // receiver's public key for the session key row.
  const RSAPUBLICKEYBLOB blob = generate(1024);
  struct row {
    const char* what;
    std::uint8_t ins;
    std::size_t answer;
  };
  const row rows[] = {
      {"key generation answer cut", 0x54, 100},
      {"key generation answer padded", 0x54, 133},
      {"session key answer cut", 0x5A, 129},
      {"signature longer than the buffer", 0x58, 300},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    token->responder =
        [&](std::span<const std::uint8_t> apdu) -> std::optional<std::vector<std::uint8_t>> {
      // nullopt for other instructions limits the replacement to the command under test.
      if (apdu.size() < 2 || apdu[1] != r.ins) return std::nullopt;
      bytes answer(r.answer, 0x5A);
      // 90 00 reports success, so a library that looked at the status alone would accept the
      // answer.
      answer.push_back(0x90);
      answer.push_back(0x00);
      return answer;
    };
    bytes out(256, 0xEE);
    ULONG length = 256;
    HANDLE key = nullptr;
    RSAPUBLICKEYBLOB made{};
    // Success is the value the check rejects, so a row that triggers no call cannot pass
    // unnoticed.
    ULONG got = k_ok;
    if (r.ins == 0x54) got = status(gen_rsa_key_pair(container, 1024, &made));
    if (r.ins == 0x5A)
      got =
          status(rsa_export_session_key(container, SGD_SM4_ECB, &blob, out.data(), &length, &key));
    if (r.ins == 0x58) got = status(rsa_sign_data(container, out.data(), 20, out.data(), &length));
    EXPECT_NE(got, k_ok);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(made.BitLen, 0U);
    // The lambda refers to the loop's row and must not outlive it; non-fatal checks make sure this
    // line is reached.
    token->responder = nullptr;
  }
}

}  // namespace
}  // namespace zq5::skf

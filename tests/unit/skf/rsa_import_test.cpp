// SPDX-License-Identifier: Apache-2.0
// RSA key pairs made by OpenSSL imported into the exchange slot, in the clear and wrapped.
#include <gtest/gtest.h>

#include "rsa_fixture.h"

namespace zq5::skf {
namespace {

using namespace rsa_test;

// Imports RSA pairs made by OpenSSL into slot 0 of a container and proves each accepted import
// with a signature that OpenSSL verifies. The fixture first generates a 1024-bit pair on the
// token, whose public half wraps the 16-byte session key that encrypts the imported data. Tests
// take a mark just before the import and read the command log from there, to see which
// instructions went out and that the temporary key was destroyed. The log has to be read before
// expect_imported, because its signature adds commands of its own.
class rsa_imports : public rsa_on_token {
 protected:
  // The base SetUp has to run first, since generate needs the container it creates. signing_key is
  // rebuilt from a public blob, so it can wrap but not unwrap, while imported is a full pair held
  // by OpenSSL.
  void SetUp() override {
    rsa_on_token::SetUp();
    signing = generate(1024);
    signing_key = key_of(signing);
    imported = make_key(1024);
  }

  // The session key may be at most 128 - 11 = 117 bytes under the 1024-bit key, because the
  // optional is dereferenced without a test. The result is 128 bytes.
  bytes wrap(const bytes& session) {
    return *openssl_pk(signing_key.get(), pk::encrypt, session, RSA_PKCS1_PADDING);
  }

  // The exchange slot holds `imported` when it signs what OpenSSL verifies with its public key.
  void expect_imported() {
    const bytes message = pattern(100, 2);
    bytes sig(256);
    ULONG length = 256;
    // A failed ASSERT_EQ leaves only this helper; the calling test carries on.
    ASSERT_EQ(
        status(rsa_sign_ex(container, 0, SGD_SHA256, message.data(), 100, sig.data(), &length)),
        k_ok);
    sig.resize(length);
    EXPECT_TRUE(openssl_verifies(imported.get(), "SHA256", message, sig));
  }

  // Every temporary key the import made was destroyed on the token.
  void expect_keys_closed(std::size_t since) {
    const std::vector<std::uint8_t> ins = sent_since(since);
    const auto made = std::count(ins.begin(), ins.end(), std::uint8_t{0x12});
    const auto destroyed = std::count(ins.begin(), ins.end(), std::uint8_t{0xC4});
    // Exactly one key is expected, so this helper does not suit imports that create none, such as
    // the two blob tests.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(destroyed, made);
  }

  RSAPUBLICKEYBLOB signing{};
  pkey signing_key;
  pkey imported;
};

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

TEST_F(rsa_imports, triple_des_der_under_the_fixed_iv) {
  bytes session = pattern(16, 40);
  bytes des_key = session;
  // Two-key triple DES: bytes 0 to 7 of the session key are repeated as bytes 16 to 23, which
  // makes 24 bytes out of 16.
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
  expect_keys_closed(before);
  expect_imported();
}

TEST_F(rsa_imports, blob_encrypted_for_the_token) {
  const bytes session = pattern(16, 60);
  const RSAPRIVATEKEYBLOB blob = private_blob_of(imported.get());
  const bytes plain(reinterpret_cast<const std::uint8_t*>(&blob),
                    reinterpret_cast<const std::uint8_t*>(&blob) + sizeof blob);
  // The 1164-byte blob is 72 full blocks and 12 bytes, so padding adds 4 and gives 1168.
  const bytes data = openssl_cipher("SM4-ECB", session, {}, plain, true, true);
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
  // Rounds up to whole 16-byte blocks: 634 would become 640, and 640 would stay as it is. The
  // import then has to accept zeros after the end of the DER.
  zero_filled.resize((der.size() + 15) / 16 * 16, 0);
  struct row {
    const char* what;
    bytes data;
  };
  const row rows[] = {
      {"PKCS #7 padded", openssl_cipher("SM4-ECB", session, {}, der, true, true)},
      {"zero-filled to the block",
       openssl_cipher("SM4-ECB", session, {}, zero_filled, true, false)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // 1168 is the size of an encrypted blob, so a row of that length would not exercise the DER
    // path.
    ASSERT_NE(r.data.size(), 1168U);
    const bytes wrapped = wrap(session);
    const std::size_t before = mark();
    ASSERT_EQ(status(import_rsa_key_pair(container, SGD_SM4_ECB, wrapped.data(),
                                         static_cast<ULONG>(wrapped.size()), r.data.data(),
                                         static_cast<ULONG>(r.data.size()))),
              k_ok);
    expect_keys_closed(before);
    expect_imported();
  }
}

TEST_F(rsa_imports, data_that_is_no_key_is_refused_and_nothing_is_loaded) {
  const bytes session = pattern(16, 90);
  const bytes wrapped = wrap(session);
  bytes junk = pattern(640, 1);
  // The pattern's second byte is 1 + 11 = 12, so this header announces 12 content bytes although
  // 639 bytes follow the tag.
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
    // The session key has to be destroyed on the failure path too.
    expect_keys_closed(before);
  }
  // The exchange slot stays empty.
  bytes out(256);
  ULONG length = 256;
  EXPECT_NE(status(rsa_encrypt(container, 0, session.data(), 16, out.data(), &length)), k_ok);
}

}  // namespace
}  // namespace zq5::skf

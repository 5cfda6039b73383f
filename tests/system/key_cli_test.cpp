// SPDX-License-Identifier: Apache-2.0
// zq5 key with SM2 against a zq5-vtoken process, with OpenSSL's command line on the other side:
// it verifies what the token signed and decrypts what it encrypted, signs and encrypts for the
// token to verify and decrypt.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli_fixture.h"

namespace zq5::test {
namespace {

class system_key_cli : public cli_fixture {};

TEST_F(system_key_cli, sm2_keys_sign_verify_encrypt_and_decrypt_with_openssl_on_the_other_side) {
  vtoken_process token(dir, "Q5KEY-1");
  ASSERT_TRUE(token.ready());
  ASSERT_NO_FATAL_FAILURE(make_app());
  ASSERT_EQ(zq5("container create APP SIGNER").exit_code, 0);
  // No key pair yet: every verb says so.
  EXPECT_NE(zq5("key export APP SIGNER").exit_code, 0);
  auto generated = zq5("key generate APP SIGNER --type sm2");
  ASSERT_EQ(generated.exit_code, 0) << generated.out;
  const std::string pub = work + "/pub.pem";
  ASSERT_EQ(zq5("key export APP SIGNER -o " + pub).exit_code, 0);
  const auto text = sh("openssl pkey -pubin -in " + pub + " -text -noout");
  ASSERT_EQ(text.exit_code, 0) << text.out;
  EXPECT_NE(text.out.find("SM2"), std::string::npos) << text.out;

  const std::string message = work + "/message";
  std::ofstream(message) << "a document for the token to sign\n";
  const std::string signature = work + "/message.sig";
  for (const std::string id : {"", "alice@example.com", "X"}) {
    SCOPED_TRACE(id);
    const std::string id_option = id.empty() ? "" : " --id " + id;
    const std::string distid = id.empty() ? "1234567812345678" : id;
    auto signed_ = zq5("key sign APP SIGNER -i " + message + " -o " + signature + id_option);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.out;
    const auto verified = sh("openssl dgst -sm3 -verify " + pub + " -sigopt distid:" + distid +
                             " -signature " + signature + " " + message);
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    // The token's own verification agrees; another ID does not.
    EXPECT_EQ(zq5("key verify APP SIGNER -i " + message + " -s " + signature + id_option).exit_code,
              0);
    EXPECT_NE(
        zq5("key verify APP SIGNER -i " + message + " -s " + signature + " --id other").exit_code,
        0);
  }
  // A flipped bit of the message fails both.
  const std::string changed = work + "/changed";
  std::ofstream(changed) << "a document for the token to sigN\n";
  EXPECT_NE(sh("openssl dgst -sm3 -verify " + pub + " -sigopt distid:1234567812345678 -signature " +
               signature + " " + changed)
                .exit_code,
            0);
  EXPECT_NE(zq5("key verify APP SIGNER -i " + changed + " -s " + signature + " --id X").exit_code,
            0);

  // OpenSSL encrypts to the token's key, the token decrypts; the token encrypts to an OpenSSL key,
  // OpenSSL decrypts.
  const std::string plain = work + "/plain";
  std::ofstream(plain) << std::string(200, 'p');
  const std::string sealed = work + "/sealed";
  ASSERT_EQ(
      sh("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -in " + plain + " -out " + sealed)
          .exit_code,
      0);
  const std::string opened = work + "/opened";
  auto decrypted = zq5("key decrypt APP SIGNER -i " + sealed + " -o " + opened);
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.out;
  EXPECT_EQ(sh("cmp " + plain + " " + opened).exit_code, 0);

  const std::string theirs = work + "/theirs.pem";
  const std::string theirs_pub = work + "/theirs-pub.pem";
  ASSERT_EQ(
      sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + theirs).exit_code,
      0);
  ASSERT_EQ(sh("openssl pkey -in " + theirs + " -pubout -out " + theirs_pub).exit_code, 0);
  const std::string to_them = work + "/to-them";
  auto encrypted = zq5("key encrypt -k " + theirs_pub + " -i " + plain + " -o " + to_them);
  ASSERT_EQ(encrypted.exit_code, 0) << encrypted.out;
  const auto out = sh("openssl pkeyutl -decrypt -inkey " + theirs + " -in " + to_them);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, std::string(200, 'p'));

  // A container holds keys of one algorithm: an RSA pair is refused beside the SM2 one, which
  // still signs.
  EXPECT_NE(zq5("key generate APP SIGNER --type rsa2048").exit_code, 0);
  EXPECT_EQ(zq5("key sign APP SIGNER -i " + message + " -o " + signature).exit_code, 0);
}

}  // namespace
}  // namespace zq5::test

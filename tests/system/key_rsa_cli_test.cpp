// SPDX-License-Identifier: Apache-2.0
// zq5 key with RSA against a zq5-vtoken process, OpenSSL's command line on the other side: it
// verifies the token's signatures and decrypts what the tool encrypted; keys it made are imported
// from each of their file forms, sign for it and decrypt its ciphertexts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli_fixture.h"

namespace zq5::test {
namespace {

class system_key_rsa_cli : public cli_fixture {
 protected:
  void SetUp() override {
    cli_fixture::SetUp();
    message = work + "/message";
    std::ofstream(message) << std::string(3000, 'm') << "the end\n";
    changed = work + "/changed";
    std::ofstream(changed) << std::string(3000, 'm') << "the enD\n";
    plain = work + "/plain";
    std::ofstream(plain) << std::string(100, 'p');
  }

  // Signs the message with the container's key under each hash; OpenSSL and the token verify
  // it with `pub`, and refuse it for a changed message.
  void signatures_verify(const std::string& container, const std::string& slot,
                         const std::string& pub) {
    const std::string signature = work + "/sig";
    for (const std::string hash : {"sha1", "sha256", "sm3"}) {
      SCOPED_TRACE(hash);
      const auto made = zq5("key sign APP " + container + slot + " --hash " + hash + " -i " +
                            message + " -o " + signature);
      ASSERT_EQ(made.exit_code, 0) << made.out;
      if (hash == "sm3") {
        // OpenSSL 3.0 pairs SM3 with RSA in no dgst: the recovered DigestInfo must be the one for
        // SM3 of the message, built here.
        {
          const unsigned char prefix[] = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                          0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
          std::ofstream(work + "/info", std::ios::binary)
              .write(reinterpret_cast<const char*>(prefix), sizeof prefix);
        }
        ASSERT_EQ(sh("openssl dgst -sm3 -binary " + message + " >> " + work + "/info").exit_code,
                  0);
        ASSERT_EQ(sh("openssl pkeyutl -verifyrecover -pubin -inkey " + pub + " -in " + signature +
                     " -out " + work + "/recovered")
                      .exit_code,
                  0);
        EXPECT_EQ(sh("cmp " + work + "/info " + work + "/recovered").exit_code, 0);
      } else {
        const auto verified = sh("openssl dgst -" + hash + " -verify " + pub + " -signature " +
                                 signature + " " + message);
        EXPECT_EQ(verified.exit_code, 0) << verified.out;
        EXPECT_NE(sh("openssl dgst -" + hash + " -verify " + pub + " -signature " + signature +
                     " " + changed)
                      .exit_code,
                  0);
      }
      const auto checked = zq5("key verify APP " + container + slot + " --hash " + hash + " -i " +
                               message + " -s " + signature);
      EXPECT_EQ(checked.exit_code, 0) << checked.out;
      EXPECT_NE(zq5("key verify APP " + container + slot + " --hash " + hash + " -i " + changed +
                    " -s " + signature)
                    .exit_code,
                0);
    }
  }

  // OpenSSL encrypts to `pub`, the container's key decrypts.
  void decrypts_openssl_ciphertext(const std::string& container, const std::string& slot,
                                   const std::string& pub) {
    const std::string sealed = work + "/sealed";
    const std::string opened = work + "/opened";
    ASSERT_EQ(
        sh("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -in " + plain + " -out " + sealed)
            .exit_code,
        0);
    const auto decrypted =
        zq5("key decrypt APP " + container + slot + " -i " + sealed + " -o " + opened);
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.out;
    EXPECT_EQ(sh("cmp " + plain + " " + opened).exit_code, 0);
    std::filesystem::remove(opened);
  }

  std::string message;
  std::string changed;
  std::string plain;
};

TEST_F(system_key_rsa_cli, generated_keys_sign_and_decrypt_with_openssl_on_the_other_side) {
  vtoken_process token(dir, "Q5RSA-1", {"--rsa-key-pool"});
  ASSERT_TRUE(token.ready());
  make_app();
  for (const std::string bits : {"1024", "2048"}) {
    SCOPED_TRACE(bits);
    const std::string container = "R" + bits;
    ASSERT_EQ(zq5("container create APP " + container).exit_code, 0);
    const auto generated = zq5("key generate APP " + container + " --type rsa" + bits);
    ASSERT_EQ(generated.exit_code, 0) << generated.out;
    const std::string pub = work + "/pub" + bits + ".pem";
    ASSERT_EQ(zq5("key export APP " + container + " -o " + pub).exit_code, 0);
    const auto text = sh("openssl pkey -pubin -in " + pub + " -text -noout");
    ASSERT_EQ(text.exit_code, 0) << text.out;
    EXPECT_NE(text.out.find("Public-Key: (" + bits + " bit)"), std::string::npos) << text.out;
    signatures_verify(container, "", pub);
    decrypts_openssl_ciphertext(container, "", pub);
    // The tool encrypts to the key; the token's own private key opens it.
    const std::string sealed = work + "/to-token";
    const std::string opened = work + "/opened-here";
    ASSERT_EQ(zq5("key encrypt -k " + pub + " -i " + plain + " -o " + sealed).exit_code, 0);
    ASSERT_EQ(zq5("key decrypt APP " + container + " -i " + sealed + " -o " + opened).exit_code, 0);
    EXPECT_EQ(sh("cmp " + plain + " " + opened).exit_code, 0);
  }
}

// Each file form of an OpenSSL key: imported into the exchange slot, it exports the same public
// key, signs for OpenSSL and decrypts its ciphertexts; the tool encrypts for OpenSSL's key.
TEST_F(system_key_rsa_cli, keys_from_openssl_in_each_file_form) {
  vtoken_process token(dir, "Q5RSA-2", {"--rsa-key-pool"});
  ASSERT_TRUE(token.ready());
  make_app();
  const std::string key = work + "/key.pem";  // PKCS#8
  const std::string pub = work + "/key-pub.pem";
  ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
               " && openssl pkey -in " + key + " -pubout -out " + pub)
                .exit_code,
            0);
  struct form {
    const char* name;
    const char* convert;  // from key.pem to the form's file
  };
  const form forms[] = {
      {"pkcs8-pem", "cp KEY OUT"},
      {"pkcs8-der", "openssl pkey -in KEY -outform DER -out OUT"},
      {"pkcs1-pem", "openssl rsa -in KEY -traditional -out OUT"},
      {"pkcs1-der", "openssl rsa -in KEY -traditional -outform DER -out OUT"},
  };
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string file = work + "/" + f.name;
    std::string convert = f.convert;
    convert.replace(convert.find("KEY"), 3, key);
    convert.replace(convert.find("OUT"), 3, file);
    ASSERT_EQ(sh(convert).exit_code, 0);
    const std::string container = std::string("I-") + f.name;
    ASSERT_EQ(zq5("container create APP " + container).exit_code, 0);
    const auto imported = zq5("key import APP " + container + " -i " + file);
    ASSERT_EQ(imported.exit_code, 0) << imported.out;
    const std::string exported = work + "/exported.pem";
    ASSERT_EQ(zq5("key export APP " + container + " --slot exchange -o " + exported).exit_code, 0);
    EXPECT_EQ(sh("cmp " + pub + " " + exported).exit_code, 0);
    std::filesystem::remove(exported);
    signatures_verify(container, " --slot exchange", pub);
    decrypts_openssl_ciphertext(container, " --slot exchange", pub);
  }
  const std::string sealed = work + "/to-openssl";
  ASSERT_EQ(zq5("key encrypt -k " + pub + " -i " + plain + " -o " + sealed).exit_code, 0);
  const auto opened = sh("openssl pkeyutl -decrypt -inkey " + key + " -in " + sealed);
  EXPECT_EQ(opened.exit_code, 0);
  EXPECT_EQ(opened.out, std::string(100, 'p'));
}

// Files that are no usable RSA key are refused before the token is touched: the slot stays empty.
TEST_F(system_key_rsa_cli, files_that_are_no_key_are_refused) {
  vtoken_process token(dir, "Q5RSA-3", {"--rsa-key-pool"});
  ASSERT_TRUE(token.ready());
  make_app();
  ASSERT_EQ(zq5("container create APP K").exit_code, 0);
  const std::string key = work + "/key.pem";
  ASSERT_EQ(
      sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key).exit_code, 0);
  struct row {
    const char* name;
    const char* make;  // writes OUT, from KEY where it needs a key
  };
  const row rows[] = {
      {"text", "echo not a key > OUT"},
      {"encrypted PKCS#8", "openssl pkcs8 -topk8 -in KEY -passout pass:secret -out OUT"},
      {"a key cut short", "openssl pkey -in KEY -outform DER | head -c 300 > OUT"},
      {"a 1536-bit key", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1536 -out OUT"},
      {"an SM2 key", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out OUT"},
      {"a public key", "openssl pkey -in KEY -pubout -out OUT"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string file = work + "/bad";
    std::string make = r.make;
    if (const auto at = make.find("KEY"); at != std::string::npos) make.replace(at, 3, key);
    make.replace(make.find("OUT"), 3, file);
    ASSERT_EQ(sh(make).exit_code, 0);
    const auto refused = zq5("key import APP K -i " + file);
    EXPECT_NE(refused.exit_code, 0) << refused.out;
    EXPECT_NE(zq5("key export APP K --slot exchange").exit_code, 0);
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace zq5::test

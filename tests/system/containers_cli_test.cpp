// SPDX-License-Identifier: Apache-2.0
// zq5 container, zq5 cert and zq5 digest against zq5-vtoken processes, with OpenSSL's command
// line as the other side: it makes the certificates, reads what the tool exports and hashes the
// same files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli_fixture.h"

namespace zq5::test {
namespace {

// The first word of the output: a hash in hex.
std::string first_word(const std::string& text) {
  // Without a space or newline find_first_of gives npos, and substr then returns the whole text.
  // "ab12 *data.bin" gives "ab12".
  return text.substr(0, text.find_first_of(" \n"));
}

// Keeps the base's default settings, so zq5() passes the user PIN; commands started through sh()
// or run_shell_combined() do not get it from the fixture.
class system_containers_cli : public cli_fixture {};

TEST_F(system_containers_cli, containers_and_certificates_round_trip_through_openssl) {
  vtoken_process token(dir, "Q5CONT-1");
  ASSERT_TRUE(token.ready());
  // A failed assertion inside make_app returns from make_app only, not from this test.
  make_app();
  ASSERT_EQ(zq5("container create APP SIGNER").exit_code, 0);
  ASSERT_EQ(zq5("container create APP OTHER").exit_code, 0);
  const auto listed = zq5("--json container list APP");
  // Matches the exact text, so the names must come in the order they were created.
  EXPECT_NE(listed.out.find("\"containers\":[\"SIGNER\",\"OTHER\"]"), std::string::npos)
      << listed.out;
  // Without the user PIN nothing is created.
  const auto refused = run_shell_combined(ZQ5_CLI_BINARY " container create APP X </dev/null");
  EXPECT_NE(refused.exit_code, 0) << refused.out;

  // The container is shared by both rounds: the sm2 certificates are imported into slots that
  // still hold the rsa ones, so replacing is tested too.
  for (const std::string kind : {"rsa", "sm2"}) {
    SCOPED_TRACE(kind);
    const std::string key = work + "/" + kind + ".pem";
    const std::string gen =
        kind == "sm2" ? "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key
                      : "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key;
    ASSERT_EQ(sh(gen).exit_code, 0);
    const std::string pem = work + "/" + kind + "-cert.pem";
    // The SM2 key signs with SM3, while RSA keeps OpenSSL's default digest. The subject, zq5-rsa
    // or zq5-sm2, tells the rounds apart later.
    ASSERT_EQ(sh("openssl req -x509 -key " + key + (kind == "sm2" ? " -sm3" : "") +
                 " -subj /CN=zq5-" + kind + " -days 2 -out " + pem)
                  .exit_code,
              0);
    const std::string der = work + "/" + kind + "-cert.der";
    ASSERT_EQ(sh("openssl x509 -in " + pem + " -outform DER -out " + der).exit_code, 0);
    // PEM into the signing slot, DER (from stdin) into the exchange slot.
    auto imported = zq5("cert import APP SIGNER -i " + pem);
    ASSERT_EQ(imported.exit_code, 0) << imported.out;
    imported = zq5("cert import APP SIGNER --slot exchange < " + der);
    ASSERT_EQ(imported.exit_code, 0) << imported.out;

    const std::string back = work + "/" + kind + "-back.pem";
    ASSERT_EQ(zq5("cert export APP SIGNER -o " + back).exit_code, 0);
    const auto subject = sh("openssl x509 -in " + back + " -noout -subject");
    EXPECT_EQ(subject.exit_code, 0) << subject.out;
    // A certificate left from the rsa round would fail here in the sm2 round.
    EXPECT_NE(subject.out.find("zq5-" + kind), std::string::npos) << subject.out;
    // DER has to come back byte for byte. The pipe's status is that of cmp, which also fails when
    // the export prints nothing. This export runs without the fixture's PIN setting.
    const auto same = sh(std::string(ZQ5_CLI_BINARY) + " cert export APP SIGNER --slot exchange " +
                         "--der | cmp - " + der);
    EXPECT_EQ(same.exit_code, 0) << same.out;
  }
  const auto info = zq5("--json container info APP SIGNER");
  EXPECT_NE(info.out.find("\"first_flag\":1,\"second_flag\":1"), std::string::npos) << info.out;

  const auto deleted = zq5("cert delete APP SIGNER --slot exchange");
  EXPECT_EQ(deleted.exit_code, 0) << deleted.out;
  // Only the exchange slot was emptied; the signing certificate is still there when the container
  // is deleted below.
  const auto missing = zq5("--json cert export APP SIGNER --slot exchange");
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.out.find("SAR_CERTNOTFOUNTERR"), std::string::npos) << missing.out;
  EXPECT_EQ(zq5("container delete APP SIGNER").exit_code, 0);
  // OTHER must be the only name left, which also shows that the refused X was never created.
  EXPECT_NE(zq5("--json container list APP").out.find("[\"OTHER\"]"), std::string::npos);
}

TEST_F(system_containers_cli, digests_match_openssl_on_old_and_new_firmware) {
  const std::string data = work + "/data.bin";
  // 1 MiB plus one byte: an odd length, so reading it in even-sized pieces always ends in a short
  // one.
  ASSERT_EQ(sh("head -c 1048577 /dev/urandom > " + data).exit_code, 0);
  const std::string key = work + "/sm2.pem";
  const std::string pub = work + "/sm2-pub.pem";
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key +
               " && openssl pkey -in " + key + " -pubout -out " + pub)
                .exit_code,
            0);
  // One result per firmware, filled through i; its size must match the firmware list below.
  std::string signature_digest[2];
  int i = 0;
  for (const char* firmware : {"1.81", "2.0"}) {
    SCOPED_TRACE(firmware);
    // Local to the round, so the first firmware's token is destroyed before the second starts, and
    // the commands need no -d.
    vtoken_process token(dir, "Q5DIG-" + std::to_string(i), {"--firmware", firmware});
    ASSERT_TRUE(token.ready());
    for (const auto& [alg, name] :
         {std::pair{"sm3", "sm3"}, std::pair{"sha1", "sha1"}, std::pair{"sha256", "sha256"}}) {
      const auto ours = zq5(std::string("digest -a ") + alg + " " + data);
      ASSERT_EQ(ours.exit_code, 0) << ours.out;
      // With -r OpenSSL prints the hash first, as first_word needs.
      const auto theirs = sh(std::string("openssl dgst -r -") + name + " " + data);
      EXPECT_EQ(first_word(ours.out), first_word(theirs.out)) << alg;
    }
    const auto piped = zq5("digest < /dev/null");
    // Covers empty input, and SM3 as the algorithm when -a is not given.
    EXPECT_EQ(first_word(piped.out), first_word(sh("openssl dgst -r -sm3 /dev/null").out));
    const auto signed_digest = zq5("digest --pubkey " + pub + " --sm2-id ALICE " + data);
    ASSERT_EQ(signed_digest.exit_code, 0) << signed_digest.out;
    // i moves on here, so the line below reads this round's result at i - 1.
    signature_digest[i++] = first_word(signed_digest.out);
    // Another ID, another Z.
    EXPECT_NE(first_word(zq5("digest --pubkey " + pub + " " + data).out), signature_digest[i - 1]);
  }
  // The host's Z input on old firmware and the token's own Z on new firmware agree.
  EXPECT_EQ(signature_digest[0], signature_digest[1]);
  // 32 bytes in hex. Without this check, two equal error texts would pass the comparison above.
  EXPECT_EQ(signature_digest[0].size(), 64U);
  // An ID without a public key, and a public key with a hash other than SM3, are usage errors. The
  // loop's tokens are out of scope by now, yet the exit code must be 2, not the 3 of a missing
  // token.
  EXPECT_EQ(zq5("digest --sm2-id ALICE " + data).exit_code, 2);
  EXPECT_EQ(zq5("digest -a sha1 --pubkey " + pub + " " + data).exit_code, 2);
}

}  // namespace
}  // namespace zq5::test

// SPDX-License-Identifier: Apache-2.0
// zq5 random, encrypt, decrypt and mac against a zq5-vtoken process, with OpenSSL's command line
// computing the same ciphertexts and MACs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "cli_fixture.h"

namespace zq5::test {
namespace {

// 32 hex digits are 16 bytes, the key size of both SM4 and AES-128, so one key serves every mode
// here. The same text goes to the tool through ZQ5_CIPHER_KEY and to openssl through -K.
constexpr char k_key[] = "00112233445566778899aabbccddeeff";
constexpr char k_iv[] = "0f0e0d0c0b0a09080706050403020100";

// The tool with the cipher key in its environment.
class system_cipher_cli : public cli_fixture {
 protected:
  system_cipher_cli() : cli_fixture(std::string("ZQ5_CIPHER_KEY=") + k_key) {}
};

TEST_F(system_cipher_cli, random_gives_the_asked_length_in_hex_or_raw) {
  vtoken_process token(dir, "Q5RAND-1");
  ASSERT_TRUE(token.ready());
  const auto hex = zq5("random 33");
  ASSERT_EQ(hex.exit_code, 0) << hex.out;
  // 33 bytes make 66 hex digits, so the first character outside the upper-case digits must sit at
  // index 66. Shorter output, lower-case digits or output with nothing after the digits all fail.
  EXPECT_EQ(hex.out.find_first_not_of("0123456789ABCDEF"), 66U) << hex.out;
  ASSERT_EQ(zq5("random 3000 --raw -o " + file("r.bin")).exit_code, 0);
  EXPECT_EQ(std::filesystem::file_size(file("r.bin")), 3000U);
  EXPECT_NE(zq5("random -5").exit_code, 0);
}

// Each mode against openssl enc over an input of several 1 MiB calls and an odd tail, both ways;
// decryption restores the input byte for byte.
TEST_F(system_cipher_cli, encrypt_and_decrypt_equal_openssl_and_round_trip) {
  vtoken_process token(dir, "Q5CIPH-1");
  ASSERT_TRUE(token.ready());
  // 2621447 is 2.5 MiB plus 7 bytes, so the last block is partial and padding fills it with 9
  // more.
  ASSERT_EQ(sh("head -c 2621447 /dev/urandom > " + file("in.bin")).exit_code, 0);
  struct mode_case {
    const char* ours;
    const char* openssl;
    bool iv;
  };
  // The first element names its type because the compiler cannot deduce the list's element type
  // from bare braces alone.
  for (const mode_case& m : {mode_case{"sm4-cbc", "sm4-cbc", true},
                             {"sm4-ecb", "sm4-ecb", false},
                             {"aes128-cbc", "aes-128-cbc", true}}) {
    SCOPED_TRACE(m.ours);
    const std::string iv_ours = m.iv ? std::string(" --iv ") + k_iv : "";
    const std::string iv_openssl = m.iv ? std::string(" -iv ") + k_iv : "";
    const auto encrypted = zq5(std::string("encrypt --alg ") + m.ours + iv_ours + " -i " +
                               file("in.bin") + " -o " + file("ours.enc"));
    ASSERT_EQ(encrypted.exit_code, 0) << encrypted.out;
    // Given the key itself by -K, openssl writes no salt header, so the two files can be compared
    // whole.
    ASSERT_EQ(sh(std::string("openssl enc -") + m.openssl + " -K " + k_key + iv_openssl + " -in " +
                 file("in.bin") + " -out " + file("theirs.enc"))
                  .exit_code,
              0);
    EXPECT_EQ(sh("cmp " + file("ours.enc") + " " + file("theirs.enc")).exit_code, 0);
    struct stat st {};
    ASSERT_EQ(::stat(file("ours.enc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // Decrypting openssl's file instead of the tool's own keeps this check independent: matching
    // mistakes in encrypt and decrypt cannot cancel out.
    const auto decrypted = zq5(std::string("decrypt --alg ") + m.ours + iv_ours + " -i " +
                               file("theirs.enc") + " -o " + file("back.bin"));
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.out;
    EXPECT_EQ(sh("cmp " + file("in.bin") + " " + file("back.bin")).exit_code, 0);
    // back.bin should be the same in every mode, so one left from the last round could hide a
    // decrypt that wrote nothing.
    std::filesystem::remove(file("ours.enc"));
    std::filesystem::remove(file("back.bin"));
  }
  // stdin to stdout, without padding on whole blocks.
  const std::string head = "head -c 4096 " + file("in.bin");
  // 4096 bytes are exactly 256 blocks of 16, which is what lets --padding 0 succeed. sh does not
  // go through zq5(), so the key is set on the command line itself.
  ASSERT_EQ(sh(head + " | ZQ5_CIPHER_KEY=" + k_key +
               " " ZQ5_CLI_BINARY " encrypt --alg sm4-ecb --padding 0 > " + file("piped.enc"))
                .exit_code,
            0);
  ASSERT_EQ(
      sh(head + " | openssl enc -sm4-ecb -nopad -K " + k_key + " > " + file("piped.ref")).exit_code,
      0);
  EXPECT_EQ(std::filesystem::file_size(file("piped.enc")), 4096U);
  EXPECT_EQ(sh("cmp " + file("piped.enc") + " " + file("piped.ref")).exit_code, 0);
}

TEST_F(system_cipher_cli, mac_equals_an_independent_cbc_mac) {
  vtoken_process token(dir, "Q5MAC-1");
  ASSERT_TRUE(token.ready());
  // 1000 bytes are 62 blocks and 8 bytes over, so the padding below is 0x80 and 7 zeros, 1008
  // bytes in all. Another length here needs another count of zeros there.
  ASSERT_EQ(sh("head -c 1000 /dev/urandom > " + file("m.bin")).exit_code, 0);
  const auto ours = zq5(std::string("mac --alg sm4-mac --iv ") + k_iv + " -i " + file("m.bin"));
  ASSERT_EQ(ours.exit_code, 0) << ours.out;
  // Padding 1 is 0x80 then zeros to the block; the MAC is the last CBC block.
  const auto theirs =
      sh("{ cat " + file("m.bin") + "; printf '\\200'; head -c 7 /dev/zero; } | openssl enc " +
         "-sm4-cbc -nopad -K " + k_key + " -iv " + k_iv +
         " | tail -c 16 | od -An -tx1 | tr -d ' \\n'");
  ASSERT_EQ(theirs.exit_code, 0) << theirs.out;
  std::string upper = theirs.out;
  // od prints lower-case hex while the tool prints upper case. The cast matters because toupper is
  // undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ours.out.substr(0, 32), upper);
}

TEST_F(system_cipher_cli, bad_keys_and_inputs_are_clear_errors) {
  vtoken_process token(dir, "Q5CIPH-2");
  ASSERT_TRUE(token.ready());
  // 100 is not a multiple of 16, so the row with --padding 0 has to be refused.
  ASSERT_EQ(sh("head -c 100 /dev/urandom > " + file("odd.bin")).exit_code, 0);
  ASSERT_EQ(sh("echo earlier > " + file("kept.enc")).exit_code, 0);
  struct bad_case {
    std::string command;
    const char* says;
  };
  for (const bad_case& c :
       {bad_case{
            "ZQ5_CIPHER_KEY=0011 " ZQ5_CLI_BINARY " encrypt --alg sm4-ecb -i " + file("odd.bin"),
            "key"},
        {std::string("ZQ5_CIPHER_KEY=") + k_key +
             " " ZQ5_CLI_BINARY " encrypt --alg sm4-ecb --padding 0 -i " + file("odd.bin") +
             " -o " + file("never.enc"),
         ""},
        {std::string("ZQ5_CIPHER_KEY=") + k_key +
             " " ZQ5_CLI_BINARY " encrypt --alg sm4-cbc --iv 0011 -i " + file("odd.bin"),
         "iv"}}) {
    SCOPED_TRACE(c.command);
    // With empty standard input, a run that tries to read it gets the end at once instead of
    // waiting.
    const auto r = sh(c.command + " </dev/null");
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_FALSE(r.out.empty());
    std::string lower = r.out;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.says), std::string::npos) << r.out;
  }
  // A refused run leaves the earlier file as it was and no temporary file behind.
  EXPECT_EQ(sh("cat " + file("kept.enc")).out, "earlier\n");
  // The two entries expected are the inputs odd.bin and kept.enc; a never.enc or a left-over
  // temporary file would make three.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(work)) {
    static_cast<void>(e);
    ++entries;
  }
  EXPECT_EQ(entries, 2U);
}

// Whether a token still announces itself in the directory: a vanishing one takes its files.
bool announced(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".info") return true;
  }
  return false;
}

// The token vanishes at each command of an encryption and of a decryption in turn, until a run
// reaches its end before the vanishing point. A run ends with the tool's own error and writes no
// file, or, when only the tidying up after the result was lost, with the whole result; never
// with a crash (the sanitizer build reports a use of freed memory in the output).
TEST_F(system_cipher_cli, a_token_vanishing_at_any_command_of_a_cipher_ends_it_cleanly) {
  ASSERT_EQ(sh("head -c 100 /dev/urandom > " + file("in.bin")).exit_code, 0);
  {
    vtoken_process token(dir, "Q5GONE-1");
    ASSERT_TRUE(token.ready());
    const auto made = zq5("encrypt --alg sm4-ecb -i " + file("in.bin") + " -o " + file("c.bin"));
    ASSERT_EQ(made.exit_code, 0) << made.out;
  }
  for (const std::string verb : {"encrypt", "decrypt"}) {
    const std::string input = file(verb == "encrypt" ? "in.bin" : "c.bin");
    const std::string expected = file(verb == "encrypt" ? "c.bin" : "in.bin");
    bool ran_through = false;
    int failed_runs = 0;
    for (int at = 1; at <= 40 && !ran_through; ++at) {
      SCOPED_TRACE(verb + ", the token vanishing at command " + std::to_string(at));
      vtoken_process token(dir, "Q5GONE-1", {"--vanish-after", std::to_string(at)});
      ASSERT_TRUE(token.ready());
      const auto r = zq5(verb + " --alg sm4-ecb -i " + input + " -o " + file("out.bin"));
      EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
      ran_through = announced(dir);
      if (r.exit_code == 0) {
        EXPECT_EQ(sh("cmp " + file("out.bin") + " " + expected).exit_code, 0);
      } else {
        ++failed_runs;
        EXPECT_TRUE(r.exit_code == 1 || r.exit_code == 3) << r.exit_code << ": " << r.out;
        EXPECT_FALSE(std::filesystem::exists(file("out.bin")));
      }
      std::filesystem::remove(file("out.bin"));
      if (!ran_through) token.wait_exit();
    }
    EXPECT_TRUE(ran_through);
    // Enumeration, connection, key, Init and Final at least.
    EXPECT_GE(failed_runs, 5);
  }
}

}  // namespace
}  // namespace zq5::test

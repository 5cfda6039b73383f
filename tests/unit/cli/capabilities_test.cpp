// SPDX-License-Identifier: Apache-2.0
#include "capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq5::cli {
namespace {

// Checks how capability bit masks and algorithm identifiers are turned into text and names. Each
// row of a mask table gives a mask and the three results expected from it: one display string, the
// ordered list of identifier names, and the bits left unexplained. The symmetric, asymmetric and
// hash tests loop over such rows and compare all three results, printing the mask in hex on a
// mismatch. The last test looks up single identifiers instead, where a value has to match one
// algorithm exactly.
struct mask_case {
  std::uint32_t mask;
  std::string text;
  std::vector<std::string> names;
  std::uint32_t unknown;
};

TEST(cli_capabilities, symmetric_masks_combine_algorithms_and_modes) {
  // 0x41F is the SM4 bit 0x400 plus five mode bits 0x1F, while 0x703 has three algorithm bits, so
  // its two modes are repeated for each of them. An algorithm bit without a mode gives text but no
  // name.
  const mask_case cases[] = {
      {0x0000041F,
       "SM4 (ECB, CBC, CFB, OFB, MAC)",
       {"SGD_SM4_ECB", "SGD_SM4_CBC", "SGD_SM4_CFB", "SGD_SM4_OFB", "SGD_SM4_MAC"},
       0},
      {0x00000703,
       "SM1 (ECB, CBC), SSF33 (ECB, CBC), SM4 (ECB, CBC)",
       {"SGD_SM1_ECB", "SGD_SM1_CBC", "SGD_SSF33_ECB", "SGD_SSF33_CBC", "SGD_SM4_ECB",
        "SGD_SM4_CBC"},
       0},
      {0x00000400, "SM4 (no mode)", {}, 0},
      {0, "none", {}, 0},
      // Mode bits alone name no algorithm; a token's published sample value carries a foreign bit.
      {0x00000003, "unknown bits 0x00000003", {}, 0x3},
      {0x01000401, "SM4 (ECB), unknown bits 0x01000000", {"SGD_SM4_ECB"}, 0x01000000},
  };
  for (const auto& c : cases) {
    const capability_set set = decode_symmetric(c.mask);
    EXPECT_EQ(set.text, c.text) << std::hex << c.mask;
    EXPECT_EQ(set.names, c.names) << std::hex << c.mask;
    EXPECT_EQ(set.unknown_bits, c.unknown) << std::hex << c.mask;
  }
}

TEST(cli_capabilities, asymmetric_and_hash_masks) {
  // 0x20200 gives SGD_SM2_1 without SGD_SM2: that name needs the general bit 0x100, which only the
  // first row sets.
  const mask_case asymmetric[] = {
      {0x00030F00,
       "RSA, SM2 (general, signature, key exchange, encryption)",
       {"SGD_RSA", "SGD_SM2", "SGD_SM2_1", "SGD_SM2_2", "SGD_SM2_3"},
       0},
      {0x00010000, "RSA", {"SGD_RSA"}, 0},
      {0x00020200, "SM2 (signature)", {"SGD_SM2_1"}, 0},
      // The SM2 use bits mean nothing without the SM2 bit.
      {0x00000200, "unknown bits 0x00000200", {}, 0x200},
  };
  for (const auto& c : asymmetric) {
    const capability_set set = decode_asymmetric(c.mask);
    EXPECT_EQ(set.text, c.text) << std::hex << c.mask;
    EXPECT_EQ(set.names, c.names) << std::hex << c.mask;
    EXPECT_EQ(set.unknown_bits, c.unknown) << std::hex << c.mask;
  }
  // 0x84 is 0x04 for SHA-256 plus 0x80, which matches no hash and is reported back.
  const mask_case hashes[] = {
      {7, "SM3, SHA-1, SHA-256", {"SGD_SM3", "SGD_SHA1", "SGD_SHA256"}, 0},
      {0x84, "SHA-256, unknown bits 0x00000080", {"SGD_SHA256"}, 0x80},
  };
  for (const auto& c : hashes) {
    const capability_set set = decode_hash(c.mask);
    EXPECT_EQ(set.text, c.text) << std::hex << c.mask;
    EXPECT_EQ(set.names, c.names) << std::hex << c.mask;
    EXPECT_EQ(set.unknown_bits, c.unknown) << std::hex << c.mask;
  }
}

TEST(cli_capabilities, single_algorithm_identifiers) {
  EXPECT_EQ(describe_algorithm(0x401).name, "SGD_SM4_ECB");
  EXPECT_EQ(describe_algorithm(0x401).text, "SM4 in ECB mode");
  EXPECT_EQ(describe_algorithm(0x110).name, "SGD_SM1_MAC");
  EXPECT_EQ(describe_algorithm(0x80000142).name, "ALG_AES256_CBC");
  EXPECT_EQ(describe_algorithm(0x80000221).text, "two-key triple DES in ECB mode");
  // Two modes at once are no single algorithm.
  EXPECT_EQ(describe_algorithm(0x403).name, "0x00000403");
}

}  // namespace
}  // namespace zq5::cli

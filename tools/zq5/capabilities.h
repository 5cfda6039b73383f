// SPDX-License-Identifier: Apache-2.0
// The algorithm capability masks and identifiers of the device information, in words. A mask
// is the OR of the GM/T 0006 identifiers a token supports: for symmetric ciphers the algorithm
// bits (SM1 0x100, SSF33 0x200, SM4 0x400) and the mode bits (ECB 1, CBC 2, CFB 4, OFB 8, MAC
// 0x10); for asymmetric ones RSA 0x00010000 and SM2 0x00020000 with its uses (0x100 general,
// 0x200 signature, 0x400 key exchange, 0x800 encryption); for hashes SM3 1, SHA-1 2, SHA-256 4.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq5::cli {

struct capability_set {
  std::vector<std::string> names;  // the identifiers the mask stands for: "SGD_SM4_ECB", ...
  std::string text;                // "SM4 (ECB, CBC)"; "none" for an empty mask
  std::uint32_t unknown_bits = 0;  // bits this decoder does not know, shown as they are
};

capability_set decode_symmetric(std::uint32_t mask);
capability_set decode_asymmetric(std::uint32_t mask);
capability_set decode_hash(std::uint32_t mask);

// One algorithm identifier (the device authentication algorithm): its name ("SGD_SM4_ECB",
// "ALG_AES128_CBC", or the hex value) and how it reads ("SM4 in ECB mode").
struct algorithm_description {
  std::string name;
  std::string text;
};
algorithm_description describe_algorithm(std::uint32_t id);

}  // namespace zq5::cli

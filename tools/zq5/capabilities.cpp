// SPDX-License-Identifier: Apache-2.0
#include "capabilities.h"

#include <fmt/format.h>

#include "zelvar_q5/skf_types.h"

namespace zq5::cli {

namespace {

// Translates algorithm masks and identifiers into names and readable text. Each decode function
// walks tables of bit_name, collects identifiers in names and words in parts, and records in known
// what it recognised; the remainder becomes unknown_bits, and finish then builds the text.
// describe_algorithm handles a single identifier instead, and reuses the cipher tables by
// combining their bits. Table order decides the order of the output.
struct bit_name {
  std::uint32_t bit;
  const char* id;    // identifier part
  const char* word;  // as people say it
};

constexpr bit_name k_cipher_families[] = {
    {0x100, "SM1", "SM1"}, {0x200, "SSF33", "SSF33"}, {0x400, "SM4", "SM4"}};
constexpr bit_name k_cipher_modes[] = {{0x01, "ECB", "ECB"},
                                       {0x02, "CBC", "CBC"},
                                       {0x04, "CFB", "CFB"},
                                       {0x08, "OFB", "OFB"},
                                       {0x10, "MAC", "MAC"}};
constexpr std::uint32_t k_rsa = SGD_RSA;
// Marks a mask as containing SM2 at all; decode_asymmetric looks at the individual uses only when
// this bit is set.
constexpr std::uint32_t k_sm2_family = 0x00020000;
constexpr bit_name k_sm2_uses[] = {{SGD_SM2, "SGD_SM2", "general"},
                                   {SGD_SM2_1, "SGD_SM2_1", "signature"},
                                   {SGD_SM2_2, "SGD_SM2_2", "key exchange"},
                                   {SGD_SM2_3, "SGD_SM2_3", "encryption"}};
constexpr bit_name k_hashes[] = {{SGD_SM3, "SGD_SM3", "SM3"},
                                 {SGD_SHA1, "SGD_SHA1", "SHA-1"},
                                 {SGD_SHA256, "SGD_SHA256", "SHA-256"}};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Needs unknown_bits to be set already, because it adds them as the last part. The text is "none"
// only if nothing was recognised and no unknown bit is left.
void finish(capability_set& set, std::vector<std::string>& parts) {
  if (set.unknown_bits != 0)
    parts.push_back(fmt::format("unknown bits 0x{:08X}", set.unknown_bits));
  set.text = parts.empty() ? "none" : joined(parts);
}

}  // namespace

capability_set decode_symmetric(std::uint32_t mask) {
  capability_set set;
  std::vector<std::string> modes;
  std::uint32_t known = 0;
  // The modes are gathered once because the mask does not tie a mode to a family: each family
  // present gets all the modes present. So 0x503 gives SM1 and SM4, each with ECB and CBC: four
  // names and the text "SM1 (ECB, CBC), SM4 (ECB, CBC)".
  for (const auto& m : k_cipher_modes) {
    if ((mask & m.bit) != 0) modes.emplace_back(m.word);
  }
  std::vector<std::string> parts;
  for (const auto& f : k_cipher_families) {
    if ((mask & f.bit) == 0) continue;
    known |= f.bit;
    for (const auto& m : k_cipher_modes) {
      if ((mask & m.bit) != 0) set.names.push_back(fmt::format("SGD_{}_{}", f.id, m.id));
    }
    // A family without any mode bit adds no identifier to names but still appears in the text, as
    // 0x400 does with "SM4 (no mode)".
    parts.push_back(modes.empty() ? std::string(f.word) + " (no mode)"
                                  : fmt::format("{} ({})", f.word, joined(modes)));
  }
  // Mode bits say something only beside an algorithm bit.
  if (known != 0) {
    for (const auto& m : k_cipher_modes) known |= m.bit;
  }
  // A mask of 0x03 has modes but no family, so known is still 0 and the text becomes "unknown bits
  // 0x00000003".
  set.unknown_bits = mask & ~known;
  finish(set, parts);
  return set;
}

capability_set decode_asymmetric(std::uint32_t mask) {
  capability_set set;
  std::vector<std::string> parts;
  std::uint32_t known = 0;
  if ((mask & k_rsa) != 0) {
    known |= k_rsa;
    set.names.emplace_back("SGD_RSA");
    parts.emplace_back("RSA");
  }
  if ((mask & k_sm2_family) != 0) {
    std::vector<std::string> uses;
    known |= k_sm2_family;
    for (const auto& u : k_sm2_uses) {
      // Only the low 16 bits are compared. The family bit is already known to be set, so a use
      // constant that contains it would otherwise match every SM2 mask.
      if ((mask & (u.bit & 0xFFFFu)) == 0) continue;
      known |= u.bit;
      set.names.emplace_back(u.id);
      uses.emplace_back(u.word);
    }
    parts.push_back(uses.empty() ? std::string("SM2") : fmt::format("SM2 ({})", joined(uses)));
  }
  // If the family bit is missing, the SM2 loop never ran and any use bits end up here as unknown.
  set.unknown_bits = mask & ~known;
  finish(set, parts);
  return set;
}

capability_set decode_hash(std::uint32_t mask) {
  capability_set set;
  std::vector<std::string> parts;
  std::uint32_t known = 0;
  for (const auto& h : k_hashes) {
    if ((mask & h.bit) == 0) continue;
    known |= h.bit;
    set.names.emplace_back(h.id);
    parts.emplace_back(h.word);
  }
  set.unknown_bits = mask & ~known;
  finish(set, parts);
  return set;
}

algorithm_description describe_algorithm(std::uint32_t id) {
  struct vendor_cipher {
    std::uint32_t id;
    const char* name;
    const char* text;
  };
  static constexpr vendor_cipher k_vendor[] = {
      {ALG_AES128_ECB, "ALG_AES128_ECB", "AES-128 in ECB mode"},
      {ALG_AES128_CBC, "ALG_AES128_CBC", "AES-128 in CBC mode"},
      {ALG_AES192_ECB, "ALG_AES192_ECB", "AES-192 in ECB mode"},
      {ALG_AES192_CBC, "ALG_AES192_CBC", "AES-192 in CBC mode"},
      {ALG_AES256_ECB, "ALG_AES256_ECB", "AES-256 in ECB mode"},
      {ALG_AES256_CBC, "ALG_AES256_CBC", "AES-256 in CBC mode"},
      {ALG_DES_ECB, "ALG_DES_ECB", "DES in ECB mode"},
      {ALG_DES_CBC, "ALG_DES_CBC", "DES in CBC mode"},
      {ALG_3DES2_ECB, "ALG_3DES2_ECB", "two-key triple DES in ECB mode"},
      {ALG_3DES2_CBC, "ALG_3DES2_CBC", "two-key triple DES in CBC mode"},
      {ALG_3DES3_ECB, "ALG_3DES3_ECB", "three-key triple DES in ECB mode"},
      {ALG_3DES3_CBC, "ALG_3DES3_CBC", "three-key triple DES in CBC mode"},
  };
  // The vendor table is searched first, so its wording wins over the family and mode combinations
  // below.
  for (const auto& v : k_vendor) {
    if (v.id == id) return {v.name, v.text};
  }
  for (const auto& f : k_cipher_families) {
    for (const auto& m : k_cipher_modes) {
      // The whole identifier must match, with exactly one family and one mode: 0x401 is SM4 in ECB
      // mode, while 0x403, with two mode bits, matches nothing in this loop.
      if ((f.bit | m.bit) != id) continue;
      // MAC is worded without "in ... mode", so 0x410 reads "SM4 MAC".
      if (m.bit == 0x10) return {fmt::format("SGD_{}_MAC", f.id), fmt::format("{} MAC", f.word)};
      return {fmt::format("SGD_{}_{}", f.id, m.id), fmt::format("{} in {} mode", f.word, m.word)};
    }
  }
  // An unknown identifier is still shown: its eight-digit hexadecimal form serves as the name and
  // is repeated in the text.
  const std::string hex = fmt::format("0x{:08X}", id);
  return {hex, "an algorithm this tool does not know (" + hex + ")"};
}

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
#include "pem.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace zq5::cli {

namespace {

// Turns DER bytes into a labelled base64 block and back. Both directions share this table:
// pem_encode indexes it with six-bit values, and pem_decode searches it for a character's
// position.
constexpr char k_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
  std::string text = fmt::format("-----BEGIN {}-----\n", label);
  std::string line;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    // Bytes past the end count as zero. A lone last byte 0x4D gives n = 0x4D0000, so the indexes
    // 19 and 16, and then two pads: "TQ==".
    const std::uint32_t n = static_cast<std::uint32_t>(der[i]) << 16 |
                            (i + 1 < der.size() ? static_cast<std::uint32_t>(der[i + 1]) << 8 : 0) |
                            (i + 2 < der.size() ? der[i + 2] : 0);
    line += k_base64[(n >> 18) & 63];
    line += k_base64[(n >> 12) & 63];
    line += i + 1 < der.size() ? k_base64[(n >> 6) & 63] : '=';
    line += i + 2 < der.size() ? k_base64[n & 63] : '=';
    // Characters come in fours, so a line hits exactly 64, after 48 input bytes.
    if (line.size() == 64) {
      text += line + "\n";
      line.clear();
    }
  }
  if (!line.empty()) text += line + "\n";
  return text + fmt::format("-----END {}-----\n", label);
}

std::optional<std::vector<std::uint8_t>> pem_decode(std::string_view label, std::string_view text) {
  const std::string begin_line = fmt::format("-----BEGIN {}-----", label);
  const std::string end_line = fmt::format("-----END {}-----", label);
  // Text before the block is skipped, and the first block with this label is the one read.
  const std::size_t begin = text.find(begin_line);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find(end_line, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  bool padded = false;
  for (const char c : text.substr(begin + begin_line.size(), end - begin - begin_line.size())) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    // The search stops at 64 characters so that a zero byte in the text does not match the array's
    // terminator.
    const char* at = std::char_traits<char>::find(k_base64, 64, c);
    if (at == nullptr || padded) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(at - k_base64);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // One leftover character carries six bits, too few for a byte.
  if (count == 1) return std::nullopt;
  // Two characters carry 12 bits, the low four being filler: "TQ" is 19 * 64 + 16 = 1232, and 1232
  // >> 4 is 0x4D again.
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

}  // namespace zq5::cli

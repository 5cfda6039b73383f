// SPDX-License-Identifier: Apache-2.0
#include "server/trace.h"

#include "core/apdu.h"
#include "core/command_forms.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

constexpr std::size_t k_header_size = 4;
constexpr std::size_t k_status_word_size = 2;

key_material secrecy_of(std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 2) return {};
  return key_material_of(apdu[0], apdu[1]);
}

}  // namespace

byte_range secret_part(std::span<const std::uint8_t> apdu) {
  if (!secrecy_of(apdu).in_data || apdu.size() <= k_header_size) return {};
  command_apdu parsed;
  if (parse_apdu(apdu, parsed) != sw::ok)
    return {k_header_size, apdu.size() - k_header_size};  // no telling where the data lies
  if (parsed.data.empty()) return {};
  return {static_cast<std::size_t>(parsed.data.data() - apdu.data()), parsed.data.size()};
}

byte_range secret_answer_part(std::span<const std::uint8_t> apdu,
                              std::span<const std::uint8_t> answer) {
  if (!secrecy_of(apdu).in_answer || answer.size() <= k_status_word_size) return {};
  return {0, answer.size() - k_status_word_size};
}

std::string trace_line(char prefix, std::span<const std::uint8_t> bytes, byte_range masked) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(3 + bytes.size() * 2);
  line += prefix;
  line += ' ';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i >= masked.offset && i - masked.offset < masked.length) {
      line += "**";
    } else {
      line += k_hex[bytes[i] >> 4];
      line += k_hex[bytes[i] & 0x0F];
    }
  }
  line += '\n';
  return line;
}

}  // namespace zq5::vtoken

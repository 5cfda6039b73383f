// SPDX-License-Identifier: Apache-2.0
#include "server/trace.h"

#include <algorithm>
#include <iterator>

#include "core/apdu.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

constexpr secret_command k_secret_commands[] = {
    {0xC0, 0x36, "ChangeDevAuthKeyEx"},  // the new device-authentication key
    // Not a secret itself, but with the challenge beside it in the trace it is a known
    // plaintext and ciphertext pair under the key.
    {0x80, 0x10, "DevAuth"},
    // The PIN commands: a PIN block is a plaintext and ciphertext pair under the PIN's key,
    // and the prepared unblock carries the new PIN as text.
    {0x80, 0x18, "VerifyPin"},
    {0x84, 0x16, "ChangePin"},
    {0x84, 0x1A, "UnblockPin"},
    // The application record carries both PINs as text.
    {0x80, 0x20, "CreateApplication"},
};

constexpr std::size_t k_header_size = 4;

}  // namespace

std::span<const secret_command> secret_commands() {
  return k_secret_commands;
}

byte_range secret_part(std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 2) return {};
  const auto cla = static_cast<std::uint8_t>(apdu[0] & ~k_cla_chain);
  const bool secret =
      std::any_of(std::begin(k_secret_commands), std::end(k_secret_commands),
                  [&](const secret_command& c) { return c.cla == cla && c.ins == apdu[1]; });
  if (!secret || apdu.size() <= k_header_size) return {};
  command_apdu parsed;
  if (parse_apdu(apdu, parsed) != sw::ok)
    return {k_header_size, apdu.size() - k_header_size};  // no telling where the data lies
  if (parsed.data.empty()) return {};
  return {static_cast<std::size_t>(parsed.data.data() - apdu.data()), parsed.data.size()};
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

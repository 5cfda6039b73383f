// SPDX-License-Identifier: Apache-2.0
#include "core/apdu.h"

#include "core/status_words.h"

namespace zq5::vtoken {

std::uint16_t parse_apdu(std::span<const std::uint8_t> bytes, command_apdu& out) {
  out = command_apdu{};
  if (bytes.size() < 4) return sw::wrong_length;
  out.cla = bytes[0];
  out.ins = bytes[1];
  out.p1 = bytes[2];
  out.p2 = bytes[3];
  const std::span<const std::uint8_t> body = bytes.subspan(4);
  if (body.empty()) return sw::ok;  // case 1
  if (body.size() == 1) {           // case 2 short
    out.has_le = true;
    out.ne = body[0] == 0 ? 256 : body[0];
    return sw::ok;
  }
  if (body[0] != 0) {  // short case 3 or 4
    const std::size_t lc = body[0];
    if (body.size() == 1 + lc) {
      out.data = body.subspan(1, lc);
      return sw::ok;
    }
    if (body.size() == 2 + lc) {
      out.data = body.subspan(1, lc);
      out.has_le = true;
      out.ne = body[1 + lc] == 0 ? 256 : body[1 + lc];
      return sw::ok;
    }
    return sw::wrong_length;
  }
  // Extended: 00 followed by two length bytes.
  if (body.size() < 3) return sw::wrong_length;
  out.extended = true;
  const std::size_t n = static_cast<std::size_t>(body[1]) << 8 | body[2];
  if (body.size() == 3) {  // case 2E
    out.has_le = true;
    out.ne = n == 0 ? 65536 : static_cast<std::uint32_t>(n);
    return sw::ok;
  }
  if (n == 0) return sw::wrong_length;  // an extended Lc of zero is not a valid case 3E/4E
  if (body.size() == 3 + n) {           // case 3E
    out.data = body.subspan(3, n);
    return sw::ok;
  }
  if (body.size() == 5 + n) {  // case 4E
    out.data = body.subspan(3, n);
    out.has_le = true;
    const std::size_t le = static_cast<std::size_t>(body[3 + n]) << 8 | body[4 + n];
    out.ne = le == 0 ? 65536 : static_cast<std::uint32_t>(le);
    return sw::ok;
  }
  return sw::wrong_length;
}

}  // namespace zq5::vtoken

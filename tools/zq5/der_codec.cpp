// SPDX-License-Identifier: Apache-2.0
#include "der_codec.h"

namespace zq5::cli::der {

void put_length(bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}

void put_item(bytes& out, std::uint8_t tag, std::span<const std::uint8_t> value) {
  out.push_back(tag);
  put_length(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void put_integer(bytes& out, std::span<const std::uint8_t> value) {
  while (value.size() > 1 && value[0] == 0) value = value.subspan(1);
  bytes body;
  if (value.empty() || (value[0] & 0x80) != 0) body.push_back(0);
  body.insert(body.end(), value.begin(), value.end());
  put_item(out, 0x02, body);
}

bool read_item(std::span<const std::uint8_t> in, std::size_t& at, std::uint8_t tag,
               std::span<const std::uint8_t>& value) {
  if (at > in.size() || in.size() - at < 2 || in[at] != tag) return false;
  std::size_t n = in[at + 1];
  at += 2;
  if (n >= 0x80) {
    const std::size_t digits = n & 0x7F;
    if (digits == 0 || digits > 2 || in.size() - at < digits) return false;
    n = 0;
    for (std::size_t i = 0; i < digits; ++i) n = n << 8 | in[at + i];
    at += digits;
  }
  if (in.size() - at < n) return false;
  value = in.subspan(at, n);
  at += n;
  return true;
}

std::span<const std::uint8_t> unsigned_value(std::span<const std::uint8_t> value) {
  if (value.empty() || (value[0] & 0x80) != 0) return {};
  while (!value.empty() && value[0] == 0) value = value.subspan(1);
  return value;
}

}  // namespace zq5::cli::der

// SPDX-License-Identifier: Apache-2.0
// A card OS ready for the key commands: application 1 ("A", user PIN "user") made and its user
// PIN verified as a host does it, and a container "K" of it in the store.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/card_os.h"
#include "core/pin_crypto.h"
#include "core/store.h"
#include "prepared_token.h"
#include "scripted_token.h"

namespace zq5::fuzz {

// A command APDU with extended lengths (Lc in three bytes).
inline bytes extended(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                      const bytes& data) {
  bytes out = {cla,
               ins,
               p1,
               p2,
               0,
               static_cast<std::uint8_t>(data.size() >> 8),
               static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The user PIN "user" of application 1 verified as a host does it; aborts when refused.
inline void verify_user_pin(vtoken::card_os& os) {
  const bytes challenge = os.execute(bytes{0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08});
  const auto pin = vtoken::derive_pin_key("user");
  if (challenge.size() != 10 || !pin) std::abort();
  bytes verify = {0x00, 0x01};
  const bytes proof = vtoken::seal_pin_block(*pin, std::span(challenge.data(), 8));
  verify.insert(verify.end(), proof.begin(), proof.end());
  if (os.execute(extended(0x80, 0x18, 0x00, 0x01, verify)) != bytes{0x90, 0x00}) std::abort();
}

// The application made and its user PIN verified through the card OS, the container made in
// the store; aborts when the card OS refuses any of it.
inline vtoken::container_record user_container(vtoken::card_os& os, vtoken::token_store& store) {
  bytes record(80, 0);
  record[0] = 'A';
  std::memcpy(record.data() + 32, "admin", 5);
  record[51] = 3;
  std::memcpy(record.data() + 52, "user", 4);
  record[71] = 3;
  record[72] = 0xFF;
  os.execute(extended(0x80, 0x20, 0, 0, record));
  verify_user_pin(os);
  vtoken::container_record container;
  container.app = 1;
  container.name = "K";
  if (store.create_container(container, 4) != vtoken::store_status::ok) std::abort();
  return container;
}

// Up to 32 length-prefixed command APDUs from `data` to the card OS; aborts when an answer has
// no status word or does not fit the token's buffer.
inline void execute_all(vtoken::card_os& os, const vtoken::hardware_config& hardware,
                        std::span<const std::uint8_t> data) {
  for (const bytes& apdu : split(data, 32)) {
    const bytes answer = os.execute(apdu);
    if (answer.size() < 2 || answer.size() > hardware.max_buffer) std::abort();
  }
}

}  // namespace zq5::fuzz

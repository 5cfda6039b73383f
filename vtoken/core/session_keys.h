// SPDX-License-Identifier: Apache-2.0
// The token's session keys: a small table per container, held in RAM only (a restart loses
// them, as a power cycle does), each key with its cipher and MAC state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/bulk_cipher.h"

namespace zq5::vtoken {

// Keys per container; a creation beyond them is refused with 6A84.
inline constexpr std::size_t k_session_keys_per_container = 8;
// The reserved application and container hosts keep their plain keys in: both named with the
// eight bytes F0 to F7, present on every token.
inline constexpr std::array<std::uint8_t, 8> k_reserved_name = {0xF0, 0xF1, 0xF2, 0xF3,
                                                                0xF4, 0xF5, 0xF6, 0xF7};
inline constexpr std::uint16_t k_reserved_application = 0xFFF0;
inline constexpr std::uint16_t k_reserved_container = 0xFFF0;

struct session_key {
  enum class use : std::uint8_t { none, encrypt, decrypt };

  session_key() = default;
  session_key(const session_key&) = delete;
  session_key& operator=(const session_key&) = delete;
  ~session_key();

  std::uint32_t algorithm = 0;
  std::vector<std::uint8_t> value;  // wiped when the key goes
  use cipher_use = use::none;
  std::uint32_t padding = 0;
  bulk_cipher engine;  // the cipher state between Init and Final

  bool mac_active = false;
  std::uint32_t mac_padding = 0;
  bulk_cipher mac_engine;                 // the key in ECB: the chain is kept here
  std::vector<std::uint8_t> mac_state;    // the running CBC-MAC block
  std::vector<std::uint8_t> mac_pending;  // bytes short of a whole block
  bool mac_any_block = false;

  // A key exchange in progress (algorithm 0, so no cipher takes it): the temporary secret is the
  // value; the algorithm of the key it is to give, the initiator's ID and temporary point.
  std::uint32_t agreement_algorithm = 0;
  std::vector<std::uint8_t> agreement_id;
  std::vector<std::uint8_t> agreement_point;
};

// Identifiers 1 to k_session_keys_per_container within one container.
class session_key_table {
 public:
  // The new key's identifier, 0 when the container's table is full.
  std::uint16_t add(std::uint16_t app, std::uint16_t cont, std::unique_ptr<session_key> key);
  session_key* find(std::uint16_t app, std::uint16_t cont, std::uint16_t id);
  bool erase(std::uint16_t app, std::uint16_t cont, std::uint16_t id);

 private:
  using slots = std::array<std::unique_ptr<session_key>, k_session_keys_per_container>;
  std::map<std::uint32_t, slots> containers_;
};

}  // namespace zq5::vtoken

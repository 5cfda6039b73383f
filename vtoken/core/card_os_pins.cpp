// SPDX-License-Identifier: Apache-2.0
// PIN commands: information, verification, change, unblock (local, prepared and remote) and the
// end of the security state. Every PIN cryptogram is checked under the key the token keeps for
// the PIN. Each check first spends a try and writes it to the store, and only a match gives it
// back: a check the store cannot record is refused without comparing, so that neither a full
// disk nor a process killed between the comparison and the write hands out a free guess.
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/card_os.h"
#include "core/command_data.h"
#include "core/pin_crypto.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

constexpr std::size_t k_app_size = 2;
constexpr std::size_t k_challenge_size = 8;
constexpr std::size_t k_proof_size = pin_block_size(k_challenge_size);  // 16

pin_record& pin_of(application_record& app, pin_type type) {
  return type == pin_type::admin ? app.admin : app.user;
}

const pin_record& pin_of(const application_record& app, pin_type type) {
  return type == pin_type::admin ? app.admin : app.user;
}

std::uint8_t bit_of(pin_type type) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(type));
}

// The MAC's initial value: the challenge, then zeros to 16 bytes.
std::array<std::uint8_t, 16> mac_iv(std::span<const std::uint8_t> challenge) {
  std::array<std::uint8_t, 16> iv{};
  std::copy_n(challenge.begin(), std::min<std::size_t>(challenge.size(), iv.size()), iv.begin());
  return iv;
}

bool equal_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The 16-byte proof of a PIN: the challenge sealed under the PIN's key.
bool proves_pin(const pin_record& pin, std::span<const std::uint8_t> challenge,
                std::span<const std::uint8_t> proof) {
  const std::vector<std::uint8_t> expected = seal_pin_block(pin.key, challenge);
  return !expected.empty() && equal_secret(expected, proof);
}

// A new PIN sealed under the authorising PIN's key and followed by its MAC; nullopt when the
// block or the MAC is not the authorising PIN's.
std::optional<std::vector<std::uint8_t>> open_new_pin(const pin_record& authorising,
                                                      std::span<const std::uint8_t> challenge,
                                                      std::span<const std::uint8_t> block,
                                                      std::span<const std::uint8_t> mac) {
  std::optional<std::vector<std::uint8_t>> pin = open_pin_block(authorising.key, block);
  if (!pin) return std::nullopt;
  const std::array<std::uint8_t, 16> iv = mac_iv(challenge);
  const auto expected = pin_mac(authorising.key, iv, *pin);
  if (!expected || !equal_secret(*expected, mac)) {
    OPENSSL_cleanse(pin->data(), pin->size());
    return std::nullopt;
  }
  return pin;
}

// A PIN the records can hold: 1 to 16 characters, none of them zero.
bool acceptable_pin(std::span<const std::uint8_t> pin) {
  return !pin.empty() && pin.size() <= k_pin_max_length &&
         std::find(pin.begin(), pin.end(), std::uint8_t{0}) == pin.end();
}

// Where a new PIN sits in a block size: 16 or 32 bytes (1 to 13, or 14 to 16 characters).
bool new_pin_block_size(std::size_t n) {
  return n == 16 || n == 32;
}

}  // namespace

bool card_os::spend_try(const application_record& app, pin_type type) {
  pin_record pin = pin_of(app, type);
  if (pin.tries_left == 0) return false;
  --pin.tries_left;
  return store_.set_pins(app.id, type == pin_type::admin ? &pin : nullptr,
                         type == pin_type::user ? &pin : nullptr);
}

card_os::response card_os::wrong_pin(const application_record& app, pin_type type) {
  verified_[app.id] &= static_cast<std::uint8_t>(~bit_of(type));
  return status(sw::tries_left(pin_of(app, type).tries_left - 1u));
}

card_os::response card_os::unrecorded_check(const application_record& app, pin_type type) {
  verified_[app.id] &= static_cast<std::uint8_t>(~bit_of(type));
  return status(sw::memory_failure);
}

bool card_os::give_back_try(const application_record& app, pin_type type) {
  const pin_record& pin = pin_of(app, type);
  return store_.set_pins(app.id, type == pin_type::admin ? &pin : nullptr,
                         type == pin_type::user ? &pin : nullptr);
}

bool card_os::restore_tries(const application_record& app, pin_type type) {
  pin_record pin = pin_of(app, type);
  pin.tries_left = pin.max_tries;
  return store_.set_pins(app.id, type == pin_type::admin ? &pin : nullptr,
                         type == pin_type::user ? &pin : nullptr);
}

card_os::response card_os::get_pin_info(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 > 1) return status(sw::wrong_p1p2);
  if (c.data.size() != k_app_size) return status(sw::wrong_length);
  const std::optional<application_record> app = store_.application(get_be16(c.data));
  if (!app) return status(sw::application_not_found);
  const pin_record& pin = pin_of(*app, static_cast<pin_type>(c.p2));
  return {{pin.max_tries, pin.tries_left, static_cast<std::uint8_t>(pin.is_default ? 1 : 0)},
          sw::ok};
}

// "VerifyPin" (P1 0) and its prepared form (P1 1) take the same data: the application and the
// current 8-byte challenge sealed under the PIN's key.
card_os::response card_os::verify_pin(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 > 1) return status(sw::wrong_p1p2);
  if (c.data.size() != k_app_size + k_proof_size || c.has_le) return status(sw::wrong_length);
  const std::optional<application_record> app = store_.application(get_be16(c.data));
  if (!app) return status(sw::application_not_found);
  const auto type = static_cast<pin_type>(c.p2);
  const pin_record& pin = pin_of(*app, type);
  if (pin.tries_left == 0) return status(sw::auth_blocked);
  if (challenge_.size() != k_challenge_size) return status(sw::conditions_not_satisfied);
  const std::vector<std::uint8_t> challenge = std::exchange(challenge_, {});

  if (!spend_try(*app, type)) return unrecorded_check(*app, type);
  if (!proves_pin(pin, challenge, c.data.subspan(k_app_size))) return wrong_pin(*app, type);
  if (!restore_tries(*app, type)) return unrecorded_check(*app, type);
  verified_[app->id] |= bit_of(type);
  return status(sw::ok);
}

// "ChangePin" (P1 0): the application, the new PIN sealed under the current PIN's key, and the
// MAC over the new PIN with the challenge as initial value. Its prepared form (P1 1): the
// application, the new PIN sealed as before, then the 16-byte proof of the current PIN over the
// challenge in place of the MAC.
card_os::response card_os::change_pin(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 > 1) return status(sw::wrong_p1p2);
  const std::size_t tail = c.p1 == 0 ? k_pin_mac_size : k_proof_size;
  if (c.data.size() < k_app_size + tail || c.has_le ||
      !new_pin_block_size(c.data.size() - k_app_size - tail))
    return status(sw::wrong_length);
  const std::optional<application_record> app = store_.application(get_be16(c.data));
  if (!app) return status(sw::application_not_found);
  const auto type = static_cast<pin_type>(c.p2);
  const pin_record& current = pin_of(*app, type);
  if (current.tries_left == 0) return status(sw::auth_blocked);
  if (challenge_.size() != k_challenge_size) return status(sw::conditions_not_satisfied);
  const std::vector<std::uint8_t> challenge = std::exchange(challenge_, {});

  const std::span<const std::uint8_t> block =
      c.data.subspan(k_app_size, c.data.size() - k_app_size - tail);
  const std::span<const std::uint8_t> last = c.data.last(tail);
  if (!spend_try(*app, type)) return unrecorded_check(*app, type);
  // The current PIN matched, but the change is refused: it costs no try.
  auto refuse = [&](std::uint16_t word) {
    return give_back_try(*app, type) ? status(word) : unrecorded_check(*app, type);
  };
  std::optional<std::vector<std::uint8_t>> pin;
  if (c.p1 == 0) {
    pin = open_new_pin(current, challenge, block, last);
    if (!pin) return wrong_pin(*app, type);
  } else {
    if (!proves_pin(current, challenge, last)) return wrong_pin(*app, type);
    // The proof holds: a block that does not open is bad data, not a wrong PIN.
    pin = open_pin_block(current.key, block);
    if (!pin) return refuse(sw::wrong_data);
  }
  const bool acceptable = acceptable_pin(*pin);
  const std::optional<pin_key> key =
      acceptable ? derive_pin_key(std::string(pin->begin(), pin->end())) : std::nullopt;
  OPENSSL_cleanse(pin->data(), pin->size());
  if (!acceptable) return refuse(sw::wrong_data);
  if (!key) return refuse(sw::no_diagnosis);

  application_record changed = *app;
  pin_record& p = pin_of(changed, type);
  p.key = *key;
  p.tries_left = p.max_tries;
  p.is_default = false;
  // One write gives the new PIN and its full tries: if it fails, the spent try stays spent.
  if (!store_.set_pins(app->id, type == pin_type::admin ? &p : nullptr,
                       type == pin_type::user ? &p : nullptr))
    return unrecorded_check(*app, type);
  return status(sw::ok);
}

// Three ways to give the user PIN a new value with the administrator PIN:
// - P1 0, P2 0 ("UnblockPin"): the new user PIN sealed under the administrator PIN's key and its
//   MAC with the current challenge;
// - P1 0, P2 1 ("UnblockPin_MS"): the 16-byte proof of the administrator PIN over the current
//   challenge, then the new user PIN's characters (1 to 16);
// - P1 1, P2 0 ("RemoteUnblockPin"): as P1 0, P2 0, but the MAC starts from the remote-unblock
//   challenge (its first 16 bytes, zero-filled), which the party holding the administrator PIN
//   answers away from the host.
card_os::response card_os::unblock_pin(const command_apdu& c) {
  const bool prepared = c.p1 == 0 && c.p2 == 1;
  const bool remote = c.p1 == 1 && c.p2 == 0;
  if (!(c.p1 == 0 && c.p2 == 0) && !prepared && !remote) return status(sw::wrong_p1p2);
  if (c.has_le) return status(sw::wrong_length);
  if (prepared) {
    const std::size_t n =
        c.data.size() < k_app_size + k_proof_size ? 0 : c.data.size() - k_app_size - k_proof_size;
    if (n == 0 || n > k_pin_max_length) return status(sw::wrong_length);
  } else if (c.data.size() < k_app_size + k_pin_mac_size ||
             !new_pin_block_size(c.data.size() - k_app_size - k_pin_mac_size)) {
    return status(sw::wrong_length);
  }
  const std::optional<application_record> app = store_.application(get_be16(c.data));
  if (!app) return status(sw::application_not_found);
  if (app->admin.tries_left == 0) return status(sw::auth_blocked);
  std::vector<std::uint8_t>& armed = remote ? remote_challenge_ : challenge_;
  if (remote ? armed.empty() : armed.size() != k_challenge_size)
    return status(sw::conditions_not_satisfied);
  const std::vector<std::uint8_t> challenge = std::exchange(armed, {});

  if (!spend_try(*app, pin_type::admin)) return unrecorded_check(*app, pin_type::admin);
  auto refuse = [&](std::uint16_t word) {
    return give_back_try(*app, pin_type::admin) ? status(word)
                                                : unrecorded_check(*app, pin_type::admin);
  };
  std::optional<std::vector<std::uint8_t>> pin;
  if (prepared) {
    if (proves_pin(app->admin, challenge, c.data.subspan(k_app_size, k_proof_size)))
      pin.emplace(c.data.begin() + k_app_size + k_proof_size, c.data.end());
  } else {
    pin = open_new_pin(app->admin, challenge,
                       c.data.subspan(k_app_size, c.data.size() - k_app_size - k_pin_mac_size),
                       c.data.last(k_pin_mac_size));
  }
  if (!pin) return wrong_pin(*app, pin_type::admin);
  const bool acceptable = acceptable_pin(*pin);
  const std::optional<pin_key> key =
      acceptable ? derive_pin_key(std::string(pin->begin(), pin->end())) : std::nullopt;
  OPENSSL_cleanse(pin->data(), pin->size());
  if (!acceptable) return refuse(sw::wrong_data);
  if (!key) return refuse(sw::no_diagnosis);

  pin_record admin = app->admin;
  admin.tries_left = admin.max_tries;
  pin_record user = app->user;
  user.key = *key;
  user.tries_left = user.max_tries;
  user.is_default = false;
  if (!store_.set_pins(app->id, &admin, &user)) return unrecorded_check(*app, pin_type::admin);
  verified_[app->id] &= static_cast<std::uint8_t>(~bit_of(pin_type::user));
  return status(sw::ok);
}

card_os::response card_os::clear_secure_state(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_app_size || c.has_le) return status(sw::wrong_length);
  const std::uint16_t id = get_be16(c.data);
  if (!store_.application(id)) return status(sw::application_not_found);
  verified_.erase(id);
  return status(sw::ok);
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// Digest commands: one state per token, started by "DigestInit", fed by "DigestUpdate", ended by
// "DigestFinal" or the one-shot "Digest". Firmware from 1.82 on takes a signer's public key and
// ID with an SM3 init and starts the hash with Z; older firmware takes no data there.
#include "core/card_os.h"
#include "core/command_data.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

constexpr std::uint8_t k_sm3 = 0x01;
constexpr std::size_t k_key_block = 68;  // bit length (4), X (32), Y (32)
constexpr std::size_t k_id_length_field = 4;

}  // namespace

bool card_os::computes_identity_digest() const {
  return hardware_.fw_major > 1 || (hardware_.fw_major == 1 && hardware_.fw_minor >= 0x52);
}

card_os::response card_os::digest_init(const command_apdu& c) {
  if (c.p1 != 0 || !known_hash_code(c.p2)) return status(sw::wrong_p1p2);
  if (c.has_le) return status(sw::wrong_length);
  if (c.data.empty()) {
    return digest_.start(c.p2) ? status(sw::ok) : status(sw::no_diagnosis);
  }
  // A signer's key and ID: SM3 only, and only firmware that computes Z takes them.
  if (c.p2 != k_sm3 || !computes_identity_digest() ||
      c.data.size() < k_key_block + k_id_length_field)
    return status(sw::wrong_length);
  const std::span<const std::uint8_t> d = c.data;
  const std::uint32_t id_length = get_be32(d.subspan(k_key_block));
  if (id_length != d.size() - k_key_block - k_id_length_field) return status(sw::wrong_length);
  if (get_be32(d) > 256) return status(sw::wrong_data);
  const auto z = sm2_identity_digest(d.subspan(k_key_block + k_id_length_field), d.subspan<4, 32>(),
                                     d.subspan<36, 32>());
  if (!z) return status(sw::wrong_data);
  if (!digest_.start(k_sm3) || !digest_.update(*z)) return status(sw::no_diagnosis);
  return status(sw::ok);
}

card_os::response card_os::digest(const command_apdu& c) {
  if (c.p1p2() != 0) return status(sw::wrong_p1p2);
  if (!c.has_le) return status(sw::wrong_length);
  if (!digest_.active()) return status(sw::conditions_not_satisfied);
  if (!digest_.update(c.data)) return status(sw::no_diagnosis);
  std::optional<std::vector<std::uint8_t>> hash = digest_.finish();
  if (!hash) return status(sw::no_diagnosis);
  return {std::move(*hash), sw::ok};
}

card_os::response card_os::digest_update(const command_apdu& c) {
  if (c.p1p2() != 0) return status(sw::wrong_p1p2);
  if (c.has_le) return status(sw::wrong_length);
  if (!digest_.active()) return status(sw::conditions_not_satisfied);
  return digest_.update(c.data) ? status(sw::ok) : status(sw::no_diagnosis);
}

// Case 2, or case 4 with a last part of the message.
card_os::response card_os::digest_final(const command_apdu& c) {
  if (c.p1p2() != 0) return status(sw::wrong_p1p2);
  if (!c.has_le) return status(sw::wrong_length);
  if (!digest_.active()) return status(sw::conditions_not_satisfied);
  if (!c.data.empty() && !digest_.update(c.data)) return status(sw::no_diagnosis);
  std::optional<std::vector<std::uint8_t>> hash = digest_.finish();
  if (!hash) return status(sw::no_diagnosis);
  return {std::move(*hash), sw::ok};
}

}  // namespace zq5::vtoken

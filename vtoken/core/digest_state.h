// SPDX-License-Identifier: Apache-2.0
// The token's one digest state: a hash computed incrementally (OpenSSL), and the SM2 identity
// digest Z that the newer firmware computes itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct evp_md_ctx_st;

namespace zq5::vtoken {

// The token's hash codes: 1 SM3, 2 SHA-1, 3 SHA-256, and stand-ins for the vendor codes the
// library passes through: 0x80 SHA-512, 0x81 MD5 (16 bytes, the one vendor length the library
// knows), 0x82 SHA-384, 0x83 SHA-224.
bool known_hash_code(std::uint8_t code);

class digest_state {
 public:
  digest_state();
  ~digest_state();
  digest_state(const digest_state&) = delete;
  digest_state& operator=(const digest_state&) = delete;

  // Starts a new hash, ending any earlier one; false for an unknown code or an OpenSSL failure.
  bool start(std::uint8_t code);
  bool active() const { return active_; }
  bool update(std::span<const std::uint8_t> data);
  // The hash; the state ends either way.
  std::optional<std::vector<std::uint8_t>> finish();
  void end() { active_ = false; }

 private:
  struct ctx_free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, ctx_free> ctx_;
  bool active_ = false;
};

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GB/T 32918.2, the curve parameters
// taken from OpenSSL's SM2 curve. x and y are the public key's 32-byte coordinates. nullopt for
// an ID too long for ENTL or an OpenSSL failure.
std::optional<std::vector<std::uint8_t>> sm2_identity_digest(std::span<const std::uint8_t> id,
                                                             std::span<const std::uint8_t, 32> x,
                                                             std::span<const std::uint8_t, 32> y);

}  // namespace zq5::vtoken

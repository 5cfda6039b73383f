// SPDX-License-Identifier: Apache-2.0
// The token's SM2 arithmetic on OpenSSL: keys from and to their 32-byte numbers, signatures over
// a ready digest (r, s), encryption in the C1 C3 C2 layout, and the key exchange of GB/T 32918.3.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/slot_keys.h"

namespace zq5::vtoken::sm2 {

using coordinate = std::array<std::uint8_t, 32>;

struct point {
  coordinate x{};
  coordinate y{};
};

// An SM2 ciphertext: C1 = (x, y), C3 = hash, C2 as long as the plaintext.
struct ciphertext {
  point c1;
  coordinate hash{};
  std::vector<std::uint8_t> c2;
};

pkey_ptr generate();
// A public key; nullptr when the point is not on the curve.
pkey_ptr public_key(const point& p);
// A key pair from its private number; nullptr for 0 or a number not below n - 1.
pkey_ptr private_key(std::span<const std::uint8_t, 32> d);
std::optional<point> public_point(EVP_PKEY* key);
// The private number, in a wiped buffer of the caller's.
bool private_number(EVP_PKEY* key, std::span<std::uint8_t, 32> d);
// Whether the key is an SM2 key pair (a private key on the SM2 curve).
bool is_sm2(EVP_PKEY* key);

// r (32) · s (32) over the digest e.
std::optional<std::array<std::uint8_t, 64>> sign(EVP_PKEY* key, std::span<const std::uint8_t> e);
bool verify(EVP_PKEY* key, std::span<const std::uint8_t> e, std::span<const std::uint8_t, 64> rs);

std::optional<ciphertext> encrypt(EVP_PKEY* key, std::span<const std::uint8_t> plaintext);
// nullopt when C3 does not match, or the key or C1 are unusable.
std::optional<std::vector<std::uint8_t>> decrypt(EVP_PKEY* key, const ciphertext& c);

// One side of the key exchange: its own key pair and temporary key pair (r, R), the other
// side's public and temporary public keys, and the two identity digests Z in the order of the
// exchange (the initiator's first). The shared key of `length` bytes; nullopt when the other
// side's points are unusable.
struct exchange_party {
  EVP_PKEY* own = nullptr;
  std::span<const std::uint8_t, 32> temporary_secret;
  point temporary;
};
std::optional<std::vector<std::uint8_t>> exchange_key(const exchange_party& self, const point& peer,
                                                      const point& peer_temporary,
                                                      std::span<const std::uint8_t> z_initiator,
                                                      std::span<const std::uint8_t> z_responder,
                                                      std::size_t length);
// A temporary key pair for the exchange: r and R = [r]G.
bool temporary_pair(std::span<std::uint8_t, 32> r, point& big_r);

}  // namespace zq5::vtoken::sm2

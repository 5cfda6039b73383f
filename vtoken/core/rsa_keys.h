// SPDX-License-Identifier: Apache-2.0
// The token's RSA arithmetic over OpenSSL: key pairs made, generated or drawn from the test pool,
// read from the wire forms and blobs the commands carry, and the PKCS#1 v1.5 and raw operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/slot_keys.h"

namespace zq5::vtoken {

inline constexpr std::size_t k_rsa_blob_size = 1164;
inline constexpr std::size_t k_rsa_blob_public_part = 268;  // AlgID to PublicExponent
inline constexpr std::size_t k_rsa_blob_private_part = 896;

// Hash codes of the signing commands: the hash the token applies before padding, or none.
inline constexpr std::uint8_t k_hash_sm3 = 1;
inline constexpr std::uint8_t k_hash_sha1 = 2;
inline constexpr std::uint8_t k_hash_sha256 = 3;
inline constexpr std::uint8_t k_hash_none = 0x80;  // the data is signed as given (a DigestInfo)

bool rsa_bits_supported(std::uint32_t bits);

// A new key pair of 1024 or 2048 bits: generated, or the next of the built-in pool.
pkey_ptr rsa_generate(std::uint32_t bits, bool from_pool);

// A public key from BitLen (4, big-endian) · modulus (BitLen/8) · exponent (4); *used gets the
// bytes it took. nullptr for a short form or a length the token does not take.
pkey_ptr rsa_public_from_wire(std::span<const std::uint8_t> data, std::size_t* used);

// A key pair from the 1164-byte private blob (AlgID and BitLen in host order, then the numbers
// big-endian and right-aligned); nullptr when its numbers do not make a consistent key.
pkey_ptr rsa_from_blob(std::span<const std::uint8_t> blob);
// The blob's two parts as the external-key commands answer them: AlgID · BitLen (big-endian) ·
// modulus · exponent (268 bytes), and the private numbers (896 bytes).
bool rsa_to_blob_parts(EVP_PKEY* key, std::vector<std::uint8_t>& public_part,
                       std::vector<std::uint8_t>& private_part);
// Modulus (bits/8) · exponent (4): the answer of the key generation.
std::vector<std::uint8_t> rsa_public_answer(EVP_PKEY* key);

std::size_t rsa_size(EVP_PKEY* key);

// The bytes to pad for a signature: the data itself for k_hash_none, otherwise the DigestInfo of
// the data's hash. nullopt for an unknown code.
std::optional<std::vector<std::uint8_t>> rsa_signing_input(std::uint8_t hash_code,
                                                           std::span<const std::uint8_t> data);

enum class rsa_op : std::uint8_t {
  sign,
  verify_recover,
  encrypt,
  decrypt,
  raw_public,
  raw_private
};
// PKCS#1 v1.5 (sign: type 1, encrypt: type 2) or raw; nullopt when OpenSSL refuses the input.
std::optional<std::vector<std::uint8_t>> rsa_run(EVP_PKEY* key, rsa_op op,
                                                 std::span<const std::uint8_t> in);

}  // namespace zq5::vtoken

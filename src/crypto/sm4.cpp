// SPDX-License-Identifier: Apache-2.0
// SM4 block cipher (GB/T 32907-2016), ECB encryption and the CBC-MAC of the PIN commands.
#include "crypto/sm4.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/byte_order.h"

namespace zq5::crypto {
namespace {

// The S-box as the standard prints it. Only the compile-time check of the computed S-box reads
// it: a table indexed by key or data bytes would show them to anyone who watches the cache.
constexpr std::array<std::uint8_t, 256> sbox = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

constexpr std::array<std::uint32_t, 4> fk = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr std::array<std::uint32_t, 32> ck = {
    0x00070e15, 0x1c232a31, 0x383f464d, 0x545b6269, 0x70777e85, 0x8c939aa1, 0xa8afb6bd, 0xc4cbd2d9,
    0xe0e7eef5, 0xfc030a11, 0x181f262d, 0x343b4249, 0x50575e65, 0x6c737a81, 0x888f969d, 0xa4abb2b9,
    0xc0c7ced5, 0xdce3eaf1, 0xf8ff060d, 0x141b2229, 0x30373e45, 0x4c535a61, 0x686f767d, 0x848b9299,
    0xa0a7aeb5, 0xbcc3cad1, 0xd8dfe6ed, 0xf4fb0209, 0x10171e25, 0x2c333a41, 0x484f565d, 0x646b7279};

// CK byte j of word i is (4i + j) * 7 mod 256: the table above must follow that rule.
constexpr bool ck_follows_rule() {
  for (std::uint32_t i = 0; i < 32; ++i) {
    std::uint32_t word = 0;
    for (std::uint32_t j = 0; j < 4; ++j) word = (word << 8) | (((4 * i + j) * 7) & 0xff);
    if (word != ck[i]) return false;
  }
  return true;
}
static_assert(ck_follows_rule());

// The S-box is the inversion of GF(2^8) modulo x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1 between two
// applications of one affine map: S(x) = A(I(A(x) + 0xD3)) + 0xD3, with A(x) the sum of x
// rotated left by 0, 1, 3, 6 and 7 bits. Computed that way, with shifts, masks and products by
// constants on the four bytes of a word at once, no key or data byte ever selects a table entry
// or a branch.
constexpr std::uint32_t lanes_low_bit = 0x01010101;
constexpr std::uint8_t field_reduction = 0xf5;  // x^8 in the field
constexpr std::uint8_t affine_constant = 0xd3;

constexpr std::uint8_t field_multiply(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (int i = 0; i < 8; ++i) {
    if (((b >> i) & 1) != 0) product ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? field_reduction : 0));
  }
  return product;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
  return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// A GF(2)-linear map of a byte, given by the images of the eight unit bytes.
using byte_map = std::array<std::uint8_t, 8>;

constexpr byte_map affine_part = [] {
  byte_map m{};
  for (int i = 0; i < 8; ++i) {
    const auto unit = static_cast<std::uint8_t>(1U << i);
    m[i] = static_cast<std::uint8_t>(unit ^ rotl8(unit, 1) ^ rotl8(unit, 3) ^ rotl8(unit, 6) ^
                                     rotl8(unit, 7));
  }
  return m;
}();

// x -> x^(2^k): squaring is linear in a field of characteristic 2.
constexpr byte_map frobenius(int k) {
  byte_map m{};
  for (int i = 0; i < 8; ++i) {
    auto power = static_cast<std::uint8_t>(1U << i);
    for (int j = 0; j < k; ++j) power = field_multiply(power, power);
    m[i] = power;
  }
  return m;
}
constexpr byte_map square = frobenius(1);
constexpr byte_map fourth_power = frobenius(2);
constexpr byte_map sixteenth_power = frobenius(4);

// The map on each byte of x: bit i of a byte selects image i by a product with 0 or 1, which
// stays inside the byte.
constexpr std::uint32_t map_lanes(const byte_map& m, std::uint32_t x) {
  std::uint32_t out = 0;
  for (int i = 0; i < 8; ++i) out ^= ((x >> i) & lanes_low_bit) * m[i];
  return out;
}

// The field product of each byte of a with the byte of b in the same place.
constexpr std::uint32_t multiply_lanes(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int i = 0; i < 8; ++i) {
    product ^= a & (((b >> i) & lanes_low_bit) * 0xff);
    a = ((a << 1) & 0xfefefefe) ^ (((a >> 7) & lanes_low_bit) * field_reduction);
  }
  return product;
}

// x^254, the inverse of every nonzero byte and 0 for 0: 254 = 240 + 14 = 16 * 15 + 12 + 2.
constexpr std::uint32_t invert_lanes(std::uint32_t x) {
  const std::uint32_t x2 = map_lanes(square, x);
  const std::uint32_t x3 = multiply_lanes(x2, x);
  const std::uint32_t x12 = map_lanes(fourth_power, x3);
  const std::uint32_t x15 = multiply_lanes(x12, x3);
  const std::uint32_t x14 = multiply_lanes(x12, x2);
  return multiply_lanes(map_lanes(sixteenth_power, x15), x14);
}

// The S-box on each byte of x.
constexpr std::uint32_t tau(std::uint32_t x) {
  constexpr std::uint32_t c = lanes_low_bit * affine_constant;
  return map_lanes(affine_part, invert_lanes(map_lanes(affine_part, x) ^ c)) ^ c;
}

constexpr bool tau_matches_the_table() {
  for (std::uint32_t i = 0; i < 256; i += 4) {
    const std::uint32_t word = i << 24 | (i + 1) << 16 | (i + 2) << 8 | (i + 3);
    const std::uint32_t expected = std::uint32_t{sbox[i]} << 24 | std::uint32_t{sbox[i + 1]} << 16 |
                                   std::uint32_t{sbox[i + 2]} << 8 | std::uint32_t{sbox[i + 3]};
    if (tau(word) != expected) return false;
  }
  return true;
}
static_assert(tau_matches_the_table());

constexpr std::uint32_t linear_round(std::uint32_t b) {
  return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}

constexpr std::uint32_t linear_key(std::uint32_t b) {
  return b ^ std::rotl(b, 13) ^ std::rotl(b, 23);
}

constexpr std::uint32_t round_function(std::uint32_t x) {
  return linear_round(tau(x));
}

// N blocks side by side: the rounds of one block form a long serial chain of operations, so
// interleaving independent blocks keeps the execution units busy.
template <std::size_t N>
inline void encrypt_interleaved(const std::uint32_t* rk, const std::uint8_t* in,
                                std::uint8_t* out) {
  std::uint32_t x0[N], x1[N], x2[N], x3[N];
  for (std::size_t b = 0; b < N; ++b) {
    x0[b] = get_be32(in + 16 * b);
    x1[b] = get_be32(in + 16 * b + 4);
    x2[b] = get_be32(in + 16 * b + 8);
    x3[b] = get_be32(in + 16 * b + 12);
  }
  for (std::size_t r = 0; r < 32; r += 4) {
    for (std::size_t b = 0; b < N; ++b) x0[b] ^= round_function(x1[b] ^ x2[b] ^ x3[b] ^ rk[r]);
    for (std::size_t b = 0; b < N; ++b) x1[b] ^= round_function(x2[b] ^ x3[b] ^ x0[b] ^ rk[r + 1]);
    for (std::size_t b = 0; b < N; ++b) x2[b] ^= round_function(x3[b] ^ x0[b] ^ x1[b] ^ rk[r + 2]);
    for (std::size_t b = 0; b < N; ++b) x3[b] ^= round_function(x0[b] ^ x1[b] ^ x2[b] ^ rk[r + 3]);
  }
  for (std::size_t b = 0; b < N; ++b) {
    put_be32(x3[b], out + 16 * b);
    put_be32(x2[b], out + 16 * b + 4);
    put_be32(x1[b], out + 16 * b + 8);
    put_be32(x0[b], out + 16 * b + 12);
  }
}

}  // namespace

sm4_round_keys::sm4_round_keys(std::span<const std::uint8_t, sm4_key_size> key) {
  std::uint32_t k[4];
  for (std::size_t i = 0; i < 4; ++i) k[i] = get_be32(key.data() + 4 * i) ^ fk[i];
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint32_t next = k[0] ^ linear_key(tau(k[1] ^ k[2] ^ k[3] ^ ck[i]));
    rk_[i] = next;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
  }
  mbedtls_platform_zeroize(k, sizeof(k));
}

sm4_round_keys::~sm4_round_keys() {
  mbedtls_platform_zeroize(rk_.data(), sizeof(rk_));
}

void sm4_round_keys::encrypt_blocks(const std::uint8_t* in, std::uint8_t* out,
                                    std::size_t blocks) const {
  constexpr std::size_t lanes = 4;
  for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
    encrypt_interleaved<lanes>(rk_.data(), in, out);
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) encrypt_interleaved<1>(rk_.data(), in, out);
}

int sm4_encrypt_ecb(std::span<const std::uint8_t, sm4_key_size> key, std::span<std::uint8_t> buffer,
                    std::size_t length) {
  const std::size_t blocks = length / sm4_block_size + (length % sm4_block_size != 0 ? 1 : 0);
  if (blocks > buffer.size() / sm4_block_size) return 1;
  if (blocks == 0) return 0;
  const sm4_round_keys round_keys(key);
  round_keys.encrypt_blocks(buffer.data(), buffer.data(), blocks);
  return 0;
}

std::size_t iso9797_pad2(std::span<std::uint8_t> buffer, std::size_t length, std::size_t block) {
  if (block == 0 || length > buffer.size()) return 0;
  const std::size_t padded = iso9797_pad2_length(length, block);
  if (padded > buffer.size() || padded < length) return 0;
  buffer[length] = 0x80;
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length) + 1,
            buffer.begin() + static_cast<std::ptrdiff_t>(padded), std::uint8_t{0});
  return padded;
}

// Pads on the fly instead of copying into a work area, so any length is accepted and gives
// the same MAC as padding the whole data first.
void sm4_cbc_mac(std::span<const std::uint8_t, sm4_key_size> key,
                 std::span<const std::uint8_t, sm4_block_size> initial_value,
                 std::span<const std::uint8_t> data, std::span<std::uint8_t, 4> mac) {
  const sm4_round_keys round_keys(key);
  std::uint8_t state[sm4_block_size];
  std::memcpy(state, initial_value.data(), sm4_block_size);
  const std::size_t whole = data.size() / sm4_block_size;
  const std::uint8_t* p = data.data();
  for (std::size_t i = 0; i < whole; ++i, p += sm4_block_size) {
    for (std::size_t j = 0; j < sm4_block_size; ++j) state[j] ^= p[j];
    round_keys.encrypt_blocks(state, state, 1);
  }
  const std::size_t rest = data.size() % sm4_block_size;
  for (std::size_t j = 0; j < rest; ++j) state[j] ^= p[j];
  state[rest] ^= 0x80;
  round_keys.encrypt_blocks(state, state, 1);
  std::memcpy(mac.data(), state, mac.size());
  mbedtls_platform_zeroize(state, sizeof(state));
}

}  // namespace zq5::crypto

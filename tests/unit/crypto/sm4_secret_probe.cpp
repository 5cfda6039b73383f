// SPDX-License-Identifier: Apache-2.0
// Runs SM4 under Valgrind's memcheck with the key and the data marked as undefined: memcheck
// then reports every branch and every memory address that depends on them, which is exactly
// what a cache or branch-timing observer could learn the key from. A clean run exits 0.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "crypto/sm4.h"

namespace {

template <std::size_t N>
void make_secret(std::array<std::uint8_t, N>& bytes, std::uint8_t seed) {
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 37 * i);
  VALGRIND_MAKE_MEM_UNDEFINED(bytes.data(), bytes.size());
}

template <std::size_t N>
unsigned fold(std::array<std::uint8_t, N>& bytes) {
  VALGRIND_MAKE_MEM_DEFINED(bytes.data(), bytes.size());
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum = sum * 31 + b;
  return sum;
}

}  // namespace

int main() {
  using namespace zq5::crypto;
  std::array<std::uint8_t, sm4_key_size> key{};
  std::array<std::uint8_t, sm4_block_size> initial_value{};
  std::array<std::uint8_t, 16 * 5> data{};  // four interleaved blocks and a single one
  std::array<std::uint8_t, 40> mac_data{};
  std::array<std::uint8_t, 4> mac{};
  make_secret(key, 0x11);
  make_secret(initial_value, 0x5c);
  make_secret(data, 0xa3);
  make_secret(mac_data, 0x07);

  if (sm4_encrypt_ecb(key, data, data.size()) != 0) return 2;
  sm4_cbc_mac(key, initial_value, mac_data, mac);

  // The results are printed so that the work cannot be optimised away; memcheck has judged
  // every step by now.
  std::printf("%08x %08x\n", fold(data), fold(mac));
  return 0;
}

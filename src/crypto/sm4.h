// SPDX-License-Identifier: Apache-2.0
// Software SM4 (GB/T 32907-2016) for the cryptograms the host computes itself: PIN blocks, PIN
// MACs and the device-authentication cryptogram.
#ifndef ZQ5_CRYPTO_SM4_H
#define ZQ5_CRYPTO_SM4_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zq5::crypto {

inline constexpr std::size_t sm4_block_size = 16;
inline constexpr std::size_t sm4_key_size = 16;

// The 32 encryption round keys of one key; wiped when it goes out of scope.
class sm4_round_keys {
 public:
  explicit sm4_round_keys(std::span<const std::uint8_t, sm4_key_size> key);
  ~sm4_round_keys();
  sm4_round_keys(const sm4_round_keys&) = delete;
  sm4_round_keys& operator=(const sm4_round_keys&) = delete;

  // Encrypts whole blocks from in to out; in and out may be the same buffer.
  void encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;

 private:
  std::array<std::uint32_t, 32> rk_{};
};

// Encrypts buffer in place in ECB mode. A length that is not a multiple of 16 also encrypts the
// bytes up to the next block boundary, so the buffer must hold them: result 1 (nothing touched)
// when it does not, else 0. Length 0 does nothing.
int sm4_encrypt_ecb(std::span<const std::uint8_t, sm4_key_size> key, std::span<std::uint8_t> buffer,
                    std::size_t length);

// The length that ISO/IEC 9797-1 padding method 2 gives to length bytes: always at least one
// byte more, rounded up to a multiple of block.
constexpr std::size_t iso9797_pad2_length(std::size_t length, std::size_t block = sm4_block_size) {
  return (length / block + 1) * block;
}

// ISO/IEC 9797-1 padding method 2 in place: 0x80 after the length bytes of data, then zeros up to
// the next multiple of block (a whole block 80 00 .. 00 when length already is one). Returns the
// padded length, or 0 when block is 0, length exceeds the buffer or the buffer cannot hold the
// padding (nothing written then).
std::size_t iso9797_pad2(std::span<std::uint8_t> buffer, std::size_t length,
                         std::size_t block = sm4_block_size);

// SM4 CBC-MAC (ISO/IEC 9797-1 MAC algorithm 1, padding method 2) with a caller-chosen initial
// value, truncated to the first 4 bytes of the last cipher block. Any data length is accepted.
void sm4_cbc_mac(std::span<const std::uint8_t, sm4_key_size> key,
                 std::span<const std::uint8_t, sm4_block_size> initial_value,
                 std::span<const std::uint8_t> data, std::span<std::uint8_t, 4> mac);

}  // namespace zq5::crypto

#endif  // ZQ5_CRYPTO_SM4_H

// SPDX-License-Identifier: Apache-2.0
// SM4 (GB/T 32907) block encryption through OpenSSL, for the token's cryptograms.
#pragma once

#include <cstdint>
#include <span>

namespace zq5::vtoken {

// ECB encryption of whole 16-byte blocks; false when the sizes do not match or OpenSSL fails.
bool sm4_ecb_encrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out);
bool sm4_ecb_decrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out);

}  // namespace zq5::vtoken

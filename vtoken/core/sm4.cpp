// SPDX-License-Identifier: Apache-2.0
#include "core/sm4.h"

#include <openssl/evp.h>

#include <memory>

namespace zq5::vtoken {

namespace {

// Runs SM4 in ECB mode over a whole buffer in one call; the two public functions differ only in
// the direction they pass to the shared helper. The cipher and its context are created anew for
// each call and freed on every return path, so no state is carried from one call to the next.
bool sm4_ecb(bool encrypt, std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> in,
             std::span<std::uint8_t> out) {
  if (in.size() % 16 != 0 || out.size() != in.size() || in.size() > 0x7FFFFFF0) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr), &EVP_CIPHER_free);
  if (!ctx || !cipher) return false;
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) !=
      1)
    return false;
  // Without padding, encryption adds no extra block and decryption strips nothing, so 32 bytes in
  // give 32 bytes out, as the size check at the top demands.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int written = 0;
  if (in.empty()) return true;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) !=
      1)
    return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return false;
  return static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) == in.size();
}

}  // namespace

bool sm4_ecb_encrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out) {
  return sm4_ecb(true, key, in, out);
}

bool sm4_ecb_decrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out) {
  return sm4_ecb(false, key, in, out);
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// Command encodings and a reference SM4 cryptogram for the virtual token tests, written
// independently of the token's own code.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zq5::vtoken::test {

using bytes = std::vector<std::uint8_t>;

inline bytes case1(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) {
  return {cla, ins, p1, p2};
}

inline bytes case2e(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                    std::uint32_t le) {
  return {cla, ins, p1, p2, 0, static_cast<std::uint8_t>(le >> 8), static_cast<std::uint8_t>(le)};
}

inline bytes case3e(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                    std::span<const std::uint8_t> data) {
  // Sized up front: optimised GCC 12 builds report a bogus -Warray-bounds on insert() after a
  // short initializer list.
  bytes out(7 + data.size());
  out[0] = cla;
  out[1] = ins;
  out[2] = p1;
  out[3] = p2;
  out[4] = 0;
  out[5] = static_cast<std::uint8_t>(data.size() >> 8);
  out[6] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 7);
  return out;
}

inline bytes case4e(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                    std::span<const std::uint8_t> data, std::uint32_t le) {
  bytes out = case3e(cla, ins, p1, p2, data);
  out.push_back(static_cast<std::uint8_t>(le >> 8));
  out.push_back(static_cast<std::uint8_t>(le));
  return out;
}

inline bytes text(const std::string& s) {
  return bytes(s.begin(), s.end());
}

// n bytes that differ from each other and from other seeds' bytes.
inline bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

inline std::uint16_t sw_of(const bytes& answer) {
  if (answer.size() < 2) return 0;
  return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

inline bytes data_of(const bytes& answer) {
  return answer.size() < 2 ? bytes{} : bytes(answer.begin(), answer.end() - 2);
}

// Whole blocks through one OpenSSL cipher ("SM4-CBC", "AES-128-ECB", ...) without padding; the
// IV is ignored by ECB ciphers.
inline bytes reference_cipher(const char* name, bool encrypt, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in) {
  bytes out(in.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  int n = 0;
  int tail = 0;
  const bool ok =
      ctx != nullptr && cipher != nullptr &&
      EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                         nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error(std::string(name) + " not available");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// SM4-ECB of the challenge padded with zeros to `length` bytes, as a host computes it.
inline bytes devauth_cryptogram(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> challenge, std::size_t length) {
  bytes plain(length, 0);
  std::copy(challenge.begin(), challenge.end(), plain.begin());
  return reference_cipher("SM4-ECB", true, key, {}, plain);
}

inline const bytes k_default_key = text("1234567812345678");

// The PIN cryptograms as a host builds them, from OpenSSL alone.
// Key: the first 16 bytes of SHA-1 over the PIN and zero bytes up to 16.
inline bytes host_pin_key(const std::string& pin) {
  bytes input(std::max<std::size_t>(pin.size(), 16), 0);
  std::copy(pin.begin(), pin.end(), input.begin());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 not available");
  return bytes(digest, digest + 16);
}

// Block: n low byte first, the bytes, 0x80, zeros to ((n + 2) / 16 + 1) * 16; SM4-ECB.
inline bytes host_pin_block(const bytes& key, std::span<const std::uint8_t> data) {
  bytes plain(((data.size() + 2) / 16 + 1) * 16, 0);
  plain[0] = static_cast<std::uint8_t>(data.size());
  plain[1] = static_cast<std::uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), plain.begin() + 2);
  plain[2 + data.size()] = 0x80;
  return reference_cipher("SM4-ECB", true, key, {}, plain);
}

// MAC: SM4-CBC from the challenge (zero-filled to 16 bytes) over the data padded with 0x80 and
// zeros to whole blocks; the first 4 bytes of the last block.
inline bytes host_pin_mac(const bytes& key, std::span<const std::uint8_t> challenge,
                          std::span<const std::uint8_t> data) {
  bytes iv(16, 0);
  std::copy_n(challenge.begin(), std::min<std::size_t>(challenge.size(), 16), iv.begin());
  bytes padded(data.begin(), data.end());
  padded.push_back(0x80);
  padded.resize((padded.size() + 15) / 16 * 16, 0);
  const bytes chain = reference_cipher("SM4-CBC", true, key, iv, padded);
  return bytes(chain.end() - 16, chain.end() - 12);
}

}  // namespace zq5::vtoken::test

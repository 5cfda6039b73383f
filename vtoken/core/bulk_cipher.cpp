// SPDX-License-Identifier: Apache-2.0
#include "core/bulk_cipher.h"

#include <zelvar_q5/skf_types.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>

namespace zq5::vtoken {
namespace {

using feedback = bulk_cipher::feedback;

struct algorithm_entry {
  const char* name;  // OpenSSL's
  // In bytes, and arm() accepts no other length. Triple DES counts parity bits too: 16 for two
  // keys, 24 for three.
  std::size_t key_length;
  std::size_t block_size;
  std::uint32_t id;
  // Decides whether arm() asks for an IV and how run() finds the next one, so it has to agree with
  // the mode in name.
  feedback chain;
};

constexpr algorithm_entry k_algorithms[] = {
    {"SM4-ECB", 16, 16, SGD_SM4_ECB, feedback::none},
    {"SM4-CBC", 16, 16, SGD_SM4_CBC, feedback::cipher_text},
    {"SM4-CFB", 16, 16, SGD_SM4_CFB, feedback::cipher_text},
    {"SM4-OFB", 16, 16, SGD_SM4_OFB, feedback::key_stream},
    {"AES-128-ECB", 16, 16, ALG_AES128_ECB, feedback::none},
    {"AES-128-CBC", 16, 16, ALG_AES128_CBC, feedback::cipher_text},
    {"AES-192-ECB", 24, 16, ALG_AES192_ECB, feedback::none},
    {"AES-192-CBC", 24, 16, ALG_AES192_CBC, feedback::cipher_text},
    {"AES-256-ECB", 32, 16, ALG_AES256_ECB, feedback::none},
    {"AES-256-CBC", 32, 16, ALG_AES256_CBC, feedback::cipher_text},
    {"DES-ECB", 8, 8, ALG_DES_ECB, feedback::none},
    {"DES-CBC", 8, 8, ALG_DES_CBC, feedback::cipher_text},
    {"DES-EDE-ECB", 16, 8, ALG_3DES2_ECB, feedback::none},
    {"DES-EDE-CBC", 16, 8, ALG_3DES2_CBC, feedback::cipher_text},
    {"DES-EDE3-ECB", 24, 8, ALG_3DES3_ECB, feedback::none},
    {"DES-EDE3-CBC", 24, 8, ALG_3DES3_CBC, feedback::cipher_text},
};

// OpenSSL 3 keeps single DES in its legacy provider, so the token fetches from a library
// context of its own with both providers; it lives as long as the process.
OSSL_LIB_CTX* cipher_library() {
  // Built on first use, once even when threads race for it. The default provider is loaded by name
  // because OpenSSL no longer falls back to it by itself once another provider has been loaded
  // into the context.
  static OSSL_LIB_CTX* const library = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx != nullptr) {
      OSSL_PROVIDER_load(ctx, "default");
      OSSL_PROVIDER_load(ctx, "legacy");
    }
    return ctx;
  }();
  return library;
}

}  // namespace

namespace {
// Returns a pointer into the static table, so it stays valid, or null for an identifier not
// listed. Both length queries and arm() go through here and therefore agree on what is supported.
const algorithm_entry* find_algorithm(std::uint32_t algorithm) {
  const auto* entry = std::find_if(std::begin(k_algorithms), std::end(k_algorithms),
                                   [&](const algorithm_entry& e) { return e.id == algorithm; });
  return entry == std::end(k_algorithms) ? nullptr : entry;
}
}  // namespace

std::size_t bulk_cipher::key_length(std::uint32_t algorithm) {
  const algorithm_entry* entry = find_algorithm(algorithm);
  return entry == nullptr ? 0 : entry->key_length;
}

std::size_t bulk_cipher::block_length(std::uint32_t algorithm) {
  const algorithm_entry* entry = find_algorithm(algorithm);
  return entry == nullptr ? 0 : entry->block_size;
}

// Defined here because the header includes only OpenSSL's forward declarations.
void bulk_cipher::cipher_free::operator()(EVP_CIPHER* cipher) const {
  EVP_CIPHER_free(cipher);
}

bulk_cipher::~bulk_cipher() {
  clear();
}

bool bulk_cipher::arm(std::uint32_t algorithm, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> iv) {
  // Clearing before the checks means a refused arm() also ends the previous key, so no later
  // transfer can run under the old one.
  clear();
  const algorithm_entry* entry = find_algorithm(algorithm);
  if (entry == nullptr || key.size() != entry->key_length) return false;
  if (entry->chain != feedback::none && iv.size() != entry->block_size) return false;
  // Held in a local until the fetch has succeeded: armed() looks at cipher_ alone, so it must not
  // be set on a path that returns false.
  std::unique_ptr<EVP_CIPHER, cipher_free> cipher(
      EVP_CIPHER_fetch(cipher_library(), entry->name, nullptr));
  if (!cipher) return false;
  cipher_ = std::move(cipher);
  algorithm_ = algorithm;
  block_size_ = entry->block_size;
  chain_ = entry->chain;
  key_.assign(key.begin(), key.end());
  if (chain_ != feedback::none) iv_.assign(iv.begin(), iv.end());
  return true;
}

void bulk_cipher::clear() {
  // The wipe has to come before the vectors are emptied, since clear() on a vector leaves the old
  // bytes in its buffer.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  if (!iv_.empty()) OPENSSL_cleanse(iv_.data(), iv_.size());
  key_.clear();
  iv_.clear();
  cipher_.reset();
  algorithm_ = 0;
  block_size_ = 0;
  chain_ = feedback::none;
}

bool bulk_cipher::transform(bool encrypt, std::span<const std::uint8_t> in,
                            std::span<std::uint8_t> out) {
  // The armed() test must stay first: block_size_ is 0 when nothing is armed, and the remainder
  // would divide by zero.
  if (!armed() || in.empty() || in.size() % block_size_ != 0) return false;
  return run(encrypt, in, out);
}

bool bulk_cipher::transform_last(bool encrypt, std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> out) {
  if (!armed() || !stream()) return false;
  // A stream may end exactly on a block boundary and leave nothing over; that succeeds without
  // touching the chain, provided no output is expected either.
  if (in.empty()) return out.empty();
  return run(encrypt, in, out);
}

bool bulk_cipher::run(bool encrypt, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // EVP_CipherUpdate takes its length as an int; the limit keeps the cast below from turning
  // negative.
  if (out.size() != in.size() || in.size() > 0x7FFFFFF0) return false;
  // Each call starts a fresh context from key_ and iv_, so the chain between calls lives in iv_
  // alone and a failed call cannot leave it half advanced.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  const bool chained = chain_ != feedback::none;
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher_.get(), key_.data(),
                                 chained ? iv_.data() : nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return false;
  }
  // With padding on, encryption would add a block and decryption would hold one back, and the
  // length check below would fail.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  const auto block = static_cast<std::ptrdiff_t>(block_size_);
  const bool whole = in.size() % block_size_ == 0;
  // The next IV, for whole blocks: the last cipher-text block (CBC, CFB), the input's when
  // decrypting, which may be overwritten in place; or the last key-stream block (OFB).
  std::vector<std::uint8_t> next_iv;
  // Saved before the cipher runs because in and out may be the same memory. CBC and CFB encryption
  // is left out: its last cipher-text block exists only afterwards, in out.
  if (chained && whole && (!encrypt || chain_ == feedback::key_stream))
    next_iv.assign(in.end() - block, in.end());
  int written = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != in.size()) {
    return false;
  }
  if (chained && whole) {
    if (chain_ == feedback::key_stream) {
      // OFB output is input XOR key stream, so XORing the saved input with the output gives the
      // key stream back: 0x5A in and 0x3C out yield 0x66. This holds in both directions.
      for (std::ptrdiff_t i = 0; i < block; ++i)
        next_iv[static_cast<std::size_t>(i)] ^=
            out[out.size() - block_size_ + static_cast<std::size_t>(i)];
    } else if (encrypt) {
      next_iv.assign(out.end() - block, out.end());
    }
    // Reached only after OpenSSL has succeeded, so every failure above leaves the old IV in place.
    iv_ = std::move(next_iv);
  }
  return true;
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
#include "core/bulk_cipher.h"

#include <zelvar_q5/skf_types.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>

namespace zq5::vtoken {
namespace {

struct algorithm_entry {
  const char* name;  // OpenSSL's
  std::size_t key_length;
  std::size_t block_size;
  std::uint32_t id;
  bool chained;  // CBC
};

constexpr algorithm_entry k_algorithms[] = {
    {"SM4-ECB", 16, 16, SGD_SM4_ECB, false},        {"SM4-CBC", 16, 16, SGD_SM4_CBC, true},
    {"AES-128-ECB", 16, 16, ALG_AES128_ECB, false}, {"AES-128-CBC", 16, 16, ALG_AES128_CBC, true},
    {"AES-192-ECB", 24, 16, ALG_AES192_ECB, false}, {"AES-192-CBC", 24, 16, ALG_AES192_CBC, true},
    {"AES-256-ECB", 32, 16, ALG_AES256_ECB, false}, {"AES-256-CBC", 32, 16, ALG_AES256_CBC, true},
    {"DES-ECB", 8, 8, ALG_DES_ECB, false},          {"DES-CBC", 8, 8, ALG_DES_CBC, true},
    {"DES-EDE-ECB", 16, 8, ALG_3DES2_ECB, false},   {"DES-EDE-CBC", 16, 8, ALG_3DES2_CBC, true},
    {"DES-EDE3-ECB", 24, 8, ALG_3DES3_ECB, false},  {"DES-EDE3-CBC", 24, 8, ALG_3DES3_CBC, true},
};

// OpenSSL 3 keeps single DES in its legacy provider, so the token fetches from a library
// context of its own with both providers; it lives as long as the process.
OSSL_LIB_CTX* cipher_library() {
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

void bulk_cipher::cipher_free::operator()(EVP_CIPHER* cipher) const {
  EVP_CIPHER_free(cipher);
}

bulk_cipher::~bulk_cipher() {
  clear();
}

bool bulk_cipher::arm(std::uint32_t algorithm, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> iv) {
  clear();
  const auto* entry = std::find_if(std::begin(k_algorithms), std::end(k_algorithms),
                                   [&](const algorithm_entry& e) { return e.id == algorithm; });
  if (entry == std::end(k_algorithms) || key.size() != entry->key_length) return false;
  if (entry->chained && iv.size() != entry->block_size) return false;
  std::unique_ptr<EVP_CIPHER, cipher_free> cipher(
      EVP_CIPHER_fetch(cipher_library(), entry->name, nullptr));
  if (!cipher) return false;
  cipher_ = std::move(cipher);
  algorithm_ = algorithm;
  block_size_ = entry->block_size;
  chained_ = entry->chained;
  key_.assign(key.begin(), key.end());
  if (chained_) iv_.assign(iv.begin(), iv.end());
  return true;
}

void bulk_cipher::clear() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  if (!iv_.empty()) OPENSSL_cleanse(iv_.data(), iv_.size());
  key_.clear();
  iv_.clear();
  cipher_.reset();
  algorithm_ = 0;
  block_size_ = 0;
  chained_ = false;
}

bool bulk_cipher::transform(bool encrypt, std::span<const std::uint8_t> in,
                            std::span<std::uint8_t> out) {
  if (!armed() || in.empty() || in.size() % block_size_ != 0 || out.size() != in.size() ||
      in.size() > 0x7FFFFFF0) {
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher_.get(), key_.data(),
                                 chained_ ? iv_.data() : nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return false;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The next IV is the last ciphertext block: the input's when decrypting, which may be
  // overwritten in place.
  std::vector<std::uint8_t> next_iv;
  if (chained_ && !encrypt)
    next_iv.assign(in.end() - static_cast<std::ptrdiff_t>(block_size_), in.end());
  int written = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != in.size()) {
    return false;
  }
  if (chained_) {
    if (encrypt) next_iv.assign(out.end() - static_cast<std::ptrdiff_t>(block_size_), out.end());
    iv_ = std::move(next_iv);
  }
  return true;
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// A connected in-process token for the session-key, cipher and MAC tests, with or without a bulk
// channel, and OpenSSL as the reference the token's results must equal.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/handles.h"
#include "frame/result.h"
#include "inproc_tokens.h"
#include "skf/connection.h"
#include "skf/session_key.h"

namespace zq5::skf::cipher_test {

using bytes = std::vector<std::uint8_t>;

// Gives the cipher tests repeatable input, a reference and a connected token. A test calls
// start(), loads a key with set_key(), runs an operation on the token and compares its output with
// oracle::run(), which computes the whole input through OpenSSL. mark() and sent() cut out the
// commands of one step. The pattern adds i >> 8, so that blocks 256 bytes apart differ.
inline bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

inline ULONG status(const frame::result& r) {
  return frame::to_status(r);
}

class oracle {
 public:
  // OpenSSL's result for the whole input; padding type 1 is PKCS #7 in every mode.
  static bytes run(const char* name, bool encrypt, std::span<const std::uint8_t> key,
                   std::span<const std::uint8_t> iv, const bytes& input, bool pad,
                   std::size_t block) {
    bytes in = input;
    if (encrypt && pad) {
      // At least one byte is added: with a block of 16, 20 bytes get 12 bytes of value 12, and 32
      // bytes get 16 of value 16.
      const std::size_t p = block - in.size() % block;
      in.insert(in.end(), p, static_cast<std::uint8_t>(p));
    }
    bytes out(in.size() + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(library(), name, nullptr);
    int n = 0;
    int tail = 0;
    const bool ok =
        ctx != nullptr && cipher != nullptr &&
        EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                           encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    // Released before the throw below, which would otherwise leak them; both calls accept null.
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error(std::string(name) + " not available");
    out.resize(static_cast<std::size_t>(n + tail));
    // OpenSSL's own padding is off, so it is cut here: the last byte says how many bytes to drop.
    if (!encrypt && pad) out.resize(out.size() - out.back());
    return out;
  }

 private:
  // Single DES lives in OpenSSL's legacy provider.
  static OSSL_LIB_CTX* library() {
    // Loading a provider explicitly keeps the default one from loading by itself, so both are
    // named. The context is built once and kept until the process ends.
    static OSSL_LIB_CTX* const ctx = [] {
      OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
      OSSL_PROVIDER_load(made, "default");
      OSSL_PROVIDER_load(made, "legacy");
      return made;
    }();
    return ctx;
  }
};

class cipher_token : public ::testing::Test {
 protected:
  static constexpr const char* k_serial = "Q5CIPHER";

  void start(bool bulk, std::uint16_t max_buffer = 2048) {
    vtoken::target_config config;
    // A max_transfer of 0 gives a token without the bulk channel.
    config.max_transfer = bulk ? 32768 : 0;
    config.hardware.max_buffer = max_buffer;
    token_ = &tokens.add(k_serial, config);
    ASSERT_EQ(status(connect_dev(k_serial, &device)), static_cast<ULONG>(SAR_OK));
  }

  HANDLE set_key(std::uint32_t algorithm, const bytes& value) {
    HANDLE key = nullptr;
    EXPECT_EQ(status(set_symm_key(device, value.data(), algorithm, &key)),
              static_cast<ULONG>(SAR_OK));
    return key;
  }

  void mark() { mark_ = token_->apdus.size(); }
  std::vector<bytes> sent() const {
    return {token_->apdus.begin() + static_cast<std::ptrdiff_t>(mark_), token_->apdus.end()};
  }
  test::inproc_token& token() { return *token_; }

  test::inproc_tokens tokens;
  DEVHANDLE device = nullptr;

 private:
  test::inproc_token* token_ = nullptr;
  std::size_t mark_ = 0;
};

}  // namespace zq5::skf::cipher_test

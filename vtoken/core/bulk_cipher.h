// SPDX-License-Identifier: Apache-2.0
// The key behind the token's bulk cipher channel: armed by the last cipher Init command, used by
// every bulk transfer until it is armed again or cleared.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zq5::vtoken {

class bulk_cipher {
 public:
  bulk_cipher() = default;
  ~bulk_cipher();
  bulk_cipher(const bulk_cipher&) = delete;
  bulk_cipher& operator=(const bulk_cipher&) = delete;

  // Arms an ECB or CBC key of SM4, AES, DES or triple DES (token algorithm identifiers). The key
  // must have the algorithm's key length; a CBC key needs an IV of one block, an ECB key ignores
  // it. False, and nothing armed, for anything else: other modes, an unknown algorithm, and SM1
  // and SSF33, which are not public.
  bool arm(std::uint32_t algorithm, std::span<const std::uint8_t> key,
           std::span<const std::uint8_t> iv);
  // Forgets the key (its bytes are wiped).
  void clear();

  bool armed() const { return cipher_ != nullptr; }
  std::uint32_t algorithm() const { return algorithm_; }
  // 0 when nothing is armed.
  std::size_t block_size() const { return block_size_; }

  // Encrypts or decrypts whole blocks (in and out of equal size, possibly the same memory). The
  // CBC chain runs on from the previous call, as a cipher Update does. False when nothing is
  // armed, the sizes do not fit or OpenSSL fails; the chain is then as it was.
  bool transform(bool encrypt, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  struct cipher_free {
    void operator()(EVP_CIPHER* cipher) const;
  };

  std::unique_ptr<EVP_CIPHER, cipher_free> cipher_;
  std::uint32_t algorithm_ = 0;
  std::size_t block_size_ = 0;
  bool chained_ = false;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> iv_;  // the running IV of a CBC key
};

}  // namespace zq5::vtoken

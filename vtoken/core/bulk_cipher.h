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
  // What the next IV is made of: nothing (ECB), the cipher text (CBC, CFB), the key stream (OFB).
  enum class feedback : std::uint8_t { none, cipher_text, key_stream };

  bulk_cipher() = default;
  ~bulk_cipher();
  bulk_cipher(const bulk_cipher&) = delete;
  bulk_cipher& operator=(const bulk_cipher&) = delete;

  // Arms an ECB or CBC key of SM4, AES, DES or triple DES, or an SM4 key in CFB or OFB (token
  // algorithm identifiers). The key must have the algorithm's key length; the chained modes need
  // an IV of one block, ECB ignores it. False, and nothing armed, for anything else: the MAC
  // identifiers, an unknown algorithm, and SM1 and SSF33, which are not public.
  bool arm(std::uint32_t algorithm, std::span<const std::uint8_t> key,
           std::span<const std::uint8_t> iv);
  // The key length of an algorithm arm() takes, 0 for any other.
  static std::size_t key_length(std::uint32_t algorithm);
  // The block length of an algorithm arm() takes, 0 for any other.
  static std::size_t block_length(std::uint32_t algorithm);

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
  // CFB and OFB only: the last piece of a stream, of any length (the chain ends with it).
  bool transform_last(bool encrypt, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // CFB and OFB: a partial last block needs no padding.
  bool stream() const { return armed() && (algorithm_ & 0x0CU) != 0 && (algorithm_ >> 31) == 0; }

 private:
  bool run(bool encrypt, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  struct cipher_free {
    void operator()(EVP_CIPHER* cipher) const;
  };

  std::unique_ptr<EVP_CIPHER, cipher_free> cipher_;
  std::uint32_t algorithm_ = 0;
  std::size_t block_size_ = 0;
  feedback chain_ = feedback::none;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> iv_;  // the running IV of a chained mode
};

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
#include "core/slot_keys.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace zq5::vtoken {
namespace {

// Wipes the DER copy of a private key however the function leaves.
struct wiped_bytes {
  std::vector<std::uint8_t> bytes;
  ~wiped_bytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

pkey_ptr load_slot_key(token_store& store, std::uint16_t container, bool sign) {
  wiped_bytes der;
  if (store.key_pair(container, sign, der.bytes) != store_status::ok || der.bytes.empty())
    return nullptr;
  // The slot holds a PKCS#8 PrivateKeyInfo in DER: naming that form leaves out the decoders of
  // every other, whose set-up took longer than the decoding.
  EVP_PKEY* made = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&made, "DER", "PrivateKeyInfo", nullptr,
                                    OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  if (!decoder) return nullptr;
  const unsigned char* p = der.bytes.data();
  std::size_t left = der.bytes.size();
  pkey_ptr key(OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1 ? made : nullptr);
  if (!key || left != 0) return nullptr;
  return key;
}

store_status store_slot_key(token_store& store, std::uint16_t container, bool sign, EVP_PKEY* key) {
  if (key == nullptr) return store_status::failed;
  std::uint8_t alg = 0;
  if (EVP_PKEY_is_a(key, "RSA") != 0)
    alg = k_slot_rsa;
  else if (EVP_PKEY_is_a(key, "SM2") != 0)
    alg = k_slot_sm2;
  else
    return store_status::failed;
  const int bits = EVP_PKEY_get_bits(key);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
  if (!info || bits <= 0) return store_status::failed;
  // With a null output the encoder only measures, which gives the size to allocate before the real
  // encoding.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return store_status::failed;
  // Wiped on each return from here on, whether or not the store accepts the key.
  wiped_bytes der;
  der.bytes.resize(static_cast<std::size_t>(length));
  // The encoder advances this pointer as it writes, so it must be a copy of the buffer's start.
  unsigned char* p = der.bytes.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != length) return store_status::failed;
  return store.put_key_pair(container, sign, alg, static_cast<std::uint32_t>(bits), der.bytes);
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
#include "core/slot_keys.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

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
  // d2i_AutoPrivateKey moves the pointer it is given past what it parsed, so it gets a copy and
  // the vector's own start stays available for the check below.
  const unsigned char* p = der.bytes.data();
  pkey_ptr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.bytes.size())));
  // The key must fill the stored bytes exactly; anything left after it refuses the whole entry.
  if (!key || p != der.bytes.data() + der.bytes.size()) return nullptr;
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

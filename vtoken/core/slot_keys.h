// SPDX-License-Identifier: Apache-2.0
// The key pairs of container slots as OpenSSL keys: loaded from and stored into the token's
// database, whose form is the private key's PKCS#8 DER.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "core/store.h"

namespace zq5::vtoken {

struct pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// Container slot algorithms as the container row records them.
inline constexpr std::uint8_t k_slot_rsa = 1;
inline constexpr std::uint8_t k_slot_sm2 = 2;

// The slot's key pair; nullptr when the slot is empty or its stored key does not parse.
pkey_ptr load_slot_key(token_store& store, std::uint16_t container, bool sign);

// Stores an RSA or SM2 key pair into the slot, recording its algorithm and length; anything else
// is refused. not_found when the container is gone.
store_status store_slot_key(token_store& store, std::uint16_t container, bool sign, EVP_PKEY* key);

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// Session keys wrapped under SM2 both ways encrypt as OpenSSL does with the unwrapped value.
#include <gtest/gtest.h>

#include "sm2_fixture.h"

namespace zq5::skf {
namespace {

using namespace sm2_test;

TEST_F(skf_sm2_on_token, session_keys_wrapped_both_ways_encrypt_as_openssl_does) {
  ECCPUBLICKEYBLOB key{};
  ASSERT_EQ(status(gen_ecc_key_pair(container, SGD_SM2, &key)), static_cast<ULONG>(SAR_OK));
  const pkey outside(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const ECCPUBLICKEYBLOB outside_blob = blob_of(outside.get());
  const bytes block = pattern(16, 9);

  // Exported under OpenSSL's key: OpenSSL unwraps the key and encrypts as the token does.
  cipher_room room(64);
  HANDLE exported_key = nullptr;
  ASSERT_EQ(status(ecc_export_session_key(container, SGD_SM4_ECB, &outside_blob, room.get(),
                                          &exported_key)),
            static_cast<ULONG>(SAR_OK));
  const auto value = openssl_decrypt(outside.get(), cipher_to_der(*room.get()));
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 16U);
  EXPECT_EQ(encrypt_block(exported_key, block), sm4_ecb(*value, block, true));
  // The same key again, by its handle.
  cipher_room again(64);
  ASSERT_EQ(status(ecc_export_session_key_by_handle(exported_key, &outside_blob, again.get())),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(openssl_decrypt(outside.get(), cipher_to_der(*again.get())), value);

  // Imported wrapped for the container's exchange key: the 16-byte form unwraps on the token,
  // the 32-byte form decrypts there and sets the first 16 bytes.
  const pkey exchange(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ECCPUBLICKEYBLOB exchange_blob = blob_of(exchange.get());
  ECCPRIVATEKEYBLOB exchange_private = private_blob_of(exchange.get());
  ASSERT_EQ(status(import_ext_ecc_key_pair(container, 0, &exchange_blob, &exchange_private)),
            static_cast<ULONG>(SAR_OK));
  for (const std::size_t n : {16, 32}) {
    SCOPED_TRACE(n);
    const bytes wrapped_value = pattern(n, static_cast<std::uint8_t>(n + 3));
    cipher_room wrapped = cipher_from_der(openssl_encrypt(exchange.get(), wrapped_value));
    HANDLE imported = nullptr;
    ASSERT_EQ(status(import_session_key(container, SGD_SM4_ECB, wrapped.storage.data(),
                                        static_cast<ULONG>(wrapped.storage.size()), &imported)),
              static_cast<ULONG>(SAR_OK));
    const bytes first16(wrapped_value.begin(), wrapped_value.begin() + 16);
    EXPECT_EQ(encrypt_block(imported, block), sm4_ecb(first16, block, true));
    EXPECT_EQ(status(close_handle(imported)), static_cast<ULONG>(SAR_OK));
  }
}

}  // namespace
}  // namespace zq5::skf

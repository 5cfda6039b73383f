// SPDX-License-Identifier: Apache-2.0
// RSA encryption and session keys wrapped under RSA, with OpenSSL on the other side.
#include <gtest/gtest.h>

#include "rsa_fixture.h"

namespace zq5::skf {
namespace {

using namespace rsa_test;

// The same key pair sits on both sides, so each side can undo what the other did and a mistake
// shared by the token's own two directions cannot hide.
TEST_F(rsa_on_token, encryption_round_trips_with_openssl_on_either_side) {
  for (const unsigned bits : {1024U, 2048U}) {
    SCOPED_TRACE(bits);
    const pkey key = make_key(bits);
    const RSAPRIVATEKEYBLOB blob = private_blob_of(key.get());
    ASSERT_EQ(status(import_plain_rsa_key_pair(container, &blob)), k_ok);
    // PKCS #1 v1.5 padding takes at least 11 bytes, so this is the longest text that fits: 117
    // bytes for 1024 bits and 245 for 2048.
    const bytes plain = pattern(bits / 8 - 11, 5);
    // Token encrypts, OpenSSL decrypts.
    bytes cipher(1024);
    // Goes in as the room in the buffer and comes back as the bytes written, so it is set anew
    // before each call.
    ULONG length = static_cast<ULONG>(cipher.size());
    ASSERT_EQ(status(rsa_encrypt(container, 0, plain.data(), static_cast<ULONG>(plain.size()),
                                 cipher.data(), &length)),
              k_ok);
    cipher.resize(length);
    // A failed decryption gives an empty optional, which never equals plain, so no separate check
    // is needed.
    EXPECT_EQ(openssl_pk(key.get(), pk::decrypt, cipher, RSA_PKCS1_PADDING), plain);
    // OpenSSL encrypts, the token decrypts.
    const std::optional<bytes> theirs =
        openssl_pk(key.get(), pk::encrypt, plain, RSA_PKCS1_PADDING);
    ASSERT_TRUE(theirs);
    bytes back(1024);
    length = static_cast<ULONG>(back.size());
    ASSERT_EQ(status(rsa_decrypt(container, 0, theirs->data(), static_cast<ULONG>(theirs->size()),
                                 back.data(), &length)),
              k_ok);
    back.resize(length);
    EXPECT_EQ(back, plain);
    // A buffer one byte short gets the length, never the result.
    bytes small(plain.size() - 1, 0xEE);
    // For 1024 bits the room is 116 bytes against a result of 117.
    length = static_cast<ULONG>(small.size());
    EXPECT_EQ(status(rsa_decrypt(container, 0, theirs->data(), static_cast<ULONG>(theirs->size()),
                                 small.data(), &length)),
              static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(length, plain.size());
    // The fill is intact, so not even a part of the plaintext was written.
    EXPECT_EQ(small, bytes(plain.size() - 1, 0xEE));
    // Raw operations agree with OpenSSL's unpadded ones.
    bytes block = pattern(bits / 8, 1);
    // An unpadded input must be smaller than the modulus. The modulus has its top bit set, so a
    // first byte of 0x01 guarantees that.
    block[0] = 0x01;
    bytes raw(512);
    length = static_cast<ULONG>(raw.size());
    ASSERT_EQ(status(rsa_private_operation(container, 0, block.data(),
                                           static_cast<ULONG>(block.size()), raw.data(), &length)),
              k_ok);
    raw.resize(length);
    // Recovering with the public key undoes the private operation, so the full block has to come
    // back, leading byte included.
    EXPECT_EQ(openssl_pk(key.get(), pk::recover, raw, RSA_NO_PADDING), block);
    bytes again(512);
    length = static_cast<ULONG>(again.size());
    // The token's own public operation must undo its private one in the same way.
    ASSERT_EQ(status(rsa_public_operation(container, 0, raw.data(), static_cast<ULONG>(raw.size()),
                                          again.data(), &length)),
              k_ok);
    again.resize(length);
    EXPECT_EQ(again, block);
  }
}

// Follows one session key from its creation on the token, through the wrapping, to OpenSSL, and
// proves by use that both sides hold the same value.
TEST_F(rsa_on_token, exported_session_keys_open_with_openssl_and_decrypt_the_tokens_ciphertext) {
  generate(1024);
  const pkey receiver = make_key(2048);
  const RSAPUBLICKEYBLOB receiver_blob = public_blob_of(receiver.get());
  // Too small a buffer: the length, and no command, so no key exists that nobody received.
  bytes wrapped(100);
  ULONG length = static_cast<ULONG>(wrapped.size());
  HANDLE key = nullptr;
  // The command count before the call; an equal count afterwards proves that nothing was sent.
  std::size_t before = mark();
  EXPECT_EQ(status(rsa_export_session_key(container, SGD_SM4_ECB, &receiver_blob, wrapped.data(),
                                          &length, &key)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  // The wrapped key is as long as the receiver's modulus, 2048 / 8 = 256, and so is known without
  // asking the token.
  EXPECT_EQ(length, 256U);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(mark(), before);

  wrapped.assign(256, 0);
  length = 256;
  ASSERT_EQ(status(rsa_export_session_key(container, SGD_SM4_ECB, &receiver_blob, wrapped.data(),
                                          &length, &key)),
            k_ok);
  ASSERT_EQ(length, 256U);
  const std::optional<bytes> value =
      openssl_pk(receiver.get(), pk::decrypt, wrapped, RSA_PKCS1_PADDING);
  ASSERT_TRUE(value);
  // An SM4 key has 16 bytes; anything else would mean the wrapping carried more than the bare key.
  ASSERT_EQ(value->size(), 16U);
  // 64 bytes are four whole SM4 blocks, so the ciphertext has the same length and needs no
  // padding.
  const bytes plain = pattern(64, 7);
  BLOCKCIPHERPARAM parameters{};
  ASSERT_EQ(status(encrypt_init(key, parameters)), k_ok);
  bytes cipher(64);
  ULONG cipher_length = 64;
  ASSERT_EQ(status(encrypt(key, plain.data(), 64, cipher.data(), &cipher_length)), k_ok);
  // Decrypted with the unwrapped value, without IV or padding, to match the ECB setup on the
  // token.
  EXPECT_EQ(openssl_cipher("SM4-ECB", *value, {}, cipher, false, false), plain);

  // The same key wrapped again by its handle, under another receiver's key.
  const pkey second = make_key(1024);
  const RSAPUBLICKEYBLOB second_blob = public_blob_of(second.get());
  // The second receiver has a 1024-bit key, so 128 bytes are enough this time.
  bytes again(128);
  ULONG again_length = 128;
  ASSERT_EQ(
      status(rsa_export_session_key_by_handle(key, &second_blob, again.data(), &again_length)),
      k_ok);
  again.resize(again_length);
  // Wrapping by handle must carry the existing key, not a new one. Both sides are optionals, and
  // value is known to be filled.
  EXPECT_EQ(openssl_pk(second.get(), pk::decrypt, again, RSA_PKCS1_PADDING), value);
  // The handle belongs to the caller after a successful export and is closed here.
  EXPECT_EQ(status(close_handle(key)), k_ok);
}

}  // namespace
}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
// RSA lengths refused before anything is sent, and token answers that do not fit.
#include <gtest/gtest.h>

#include "rsa_fixture.h"

namespace zq5::skf {
namespace {

using namespace rsa_test;

// Checks RSA length limits by return code and by the number of commands the token receives: a
// refused request must leave the log unchanged, an accepted signature must add exactly one entry.
// The second test takes the opposite direction and replaces the token's answers with ones of the
// wrong length, then checks that no key handle or public key blob reaches the caller. Both rely on
// the fixture's connected token and on a pair generated in its container beforehand.
TEST_F(rsa_on_token, size_limits) {
  generate(2048);
  struct row {
    const char* what;
    ULONG length;
    bool sign_ex;
    ULONG expected;
  };
  // The 2048-bit modulus is 256 bytes and PKCS #1 padding takes at least 11, which leaves 245 for
  // RSASignData. RSASignEx stops one byte earlier, at 244.
  const row rows[] = {
      {"RSASignData at its limit", 245, false, k_ok},
      {"RSASignData one over", 246, false, SAR_INVALIDPARAMERR},
      {"RSASignEx at its limit", 244, true, k_ok},
      {"RSASignEx one over", 245, true, SAR_INVALIDPARAMERR},
  };
  const bytes data = pattern(300, 9);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t before = mark();
    bytes sig(256);
    ULONG length = 256;
    const ULONG got =
        r.sign_ex ? status(rsa_sign_ex(container, 1, SGD_SHA256, data.data(), r.length, sig.data(),
                                       &length))
                  : status(rsa_sign_data(container, data.data(), r.length, sig.data(), &length));
    EXPECT_EQ(got, r.expected);
    EXPECT_EQ(mark() - before, r.expected == k_ok ? 1U : 0U);
    if (r.expected == k_ok) {
      EXPECT_EQ(length, 256U);
    }
  }
  // Verification takes signatures of the two key lengths only.
  const RSAPUBLICKEYBLOB blob = generate(1024);
  // 127 and 129 lie on either side of the valid 128; 64 and 512 are half the smaller and twice the
  // larger valid length.
  for (const ULONG length : {64UL, 127UL, 129UL, 512UL}) {
    const std::size_t before = mark();
    EXPECT_EQ(status(rsa_verify(device, &blob, data.data(), 20, data.data(), length)),
              static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(mark(), before);
  }
  // Key lengths and an external public operation asked for its length alone: nothing sent.
  const std::size_t before = mark();
  RSAPUBLICKEYBLOB unused{};
  EXPECT_EQ(status(gen_rsa_key_pair(container, 1536, &unused)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  auto ext = std::make_unique<RSAPRIVATEKEYBLOB>();
  EXPECT_EQ(status(gen_ext_rsa_key(device, 4096, ext.get())),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // Starts at 0 so that the 256 checked below must have been written by the call.
  ULONG length = 0;
  EXPECT_EQ(status(ext_rsa_pub_key_operation(device, &blob, data.data(), 256, nullptr, &length)),
            k_ok);
  EXPECT_EQ(length, 256U);
  EXPECT_EQ(mark(), before);
}

// A token whose answers do not fit: never SAR_OK, nothing half-made.
TEST_F(rsa_on_token, answers_that_do_not_fit_fail) {
  const RSAPUBLICKEYBLOB blob = generate(1024);
  struct row {
    const char* what;
    std::uint8_t ins;
    std::size_t answer;
  };
  const row rows[] = {
      {"key generation answer cut", 0x54, 100},
      {"key generation answer padded", 0x54, 133},
      {"session key answer cut", 0x5A, 129},
      {"signature longer than the buffer", 0x58, 300},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The lambda holds references to locals, so it must be removed before they go away. It
    // replaces only the answers to the row's instruction and ends them with 90 00, the success
    // status, which leaves the length as the one thing wrong.
    token->responder =
        [&](std::span<const std::uint8_t> apdu) -> std::optional<std::vector<std::uint8_t>> {
      if (apdu.size() < 2 || apdu[1] != r.ins) return std::nullopt;
      bytes answer(r.answer, 0x5A);
      answer.push_back(0x90);
      answer.push_back(0x00);
      return answer;
    };
    bytes out(256, 0xEE);
    ULONG length = 256;
    HANDLE key = nullptr;
    RSAPUBLICKEYBLOB made{};
    // Starting from success makes a row whose instruction matches no branch fail the check below.
    ULONG got = k_ok;
    if (r.ins == 0x54) got = status(gen_rsa_key_pair(container, 1024, &made));
    if (r.ins == 0x5A)
      got =
          status(rsa_export_session_key(container, SGD_SM4_ECB, &blob, out.data(), &length, &key));
    if (r.ins == 0x58) got = status(rsa_sign_data(container, out.data(), 20, out.data(), &length));
    EXPECT_NE(got, k_ok);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(made.BitLen, 0U);
    // The checks above are EXPECT, not ASSERT, so this reset is reached even when they fail.
    token->responder = nullptr;
  }
}

}  // namespace
}  // namespace zq5::skf

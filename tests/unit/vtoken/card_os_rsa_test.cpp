// SPDX-License-Identifier: Apache-2.0
// The token's RSA commands given malformed or hostile data: each is refused with a status word,
// and a refused import leaves no key behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

class card_os_rsa : public card_os_apps {
 protected:
  void SetUp() override {
    hardware_config hardware;
    hardware.rsa_key_pool = true;
    restart(hardware);
    app = make_app();
    ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
    const bytes made = run(case4e(0x80, 0x40, 0, 0, cat(id_bytes(app), text("K")), 2));
    ASSERT_EQ(sw_of(made), 0x9000);
    cont = static_cast<std::uint16_t>(made[0] << 8 | made[1]);
    slot = cat(id_bytes(app), id_bytes(cont));
    const bytes generated = run(case4e(0x80, 0x54, 0, 0, cat(slot, {0x04, 0x00}), 0));
    ASSERT_EQ(sw_of(generated), 0x9000);
    pub = cat({0x00, 0x00, 0x04, 0x00}, data_of(generated));  // BitLen, modulus, exponent
  }

  std::uint16_t app = 0;
  std::uint16_t cont = 0;
  // Application id followed by container id, the prefix of commands that address a key in the
  // container.
  bytes slot;
  bytes pub;
};

bytes be32(std::uint32_t v) {
  bytes out;
  put_be(out, v, 4);
  return out;
}

TEST_F(card_os_rsa, malformed_commands_are_refused) {
  const bytes block(128, 0xFF);  // not below any 1024-bit modulus
  bytes pub_4096 = pub;
  pub_4096[2] = 0x10;
  struct row {
    const char* what;
    bytes apdu;
    std::uint16_t expected;
  };
  const row rows[] = {
      {"key length 1536", case4e(0x80, 0x54, 0, 0, cat(slot, {0x06, 0x00}), 0), 0x6A80},
      {"key generation without its length", case4e(0x80, 0x54, 0, 0, slot, 0), 0x6700},
      {"unknown container", case4e(0x80, 0x54, 0, 0, cat(id_bytes(app), {0x7F, 0x7F, 4, 0}), 0),
       0x6A93},
      {"verify under a 4096-bit key",
       case3e(0x80, 0x5E, 2, 0x80, cat(cat(pub_4096, be32(1)), {0x00})), 0x6A80},
      {"verify with a data length past the end",
       case3e(0x80, 0x5E, 2, 0x80, cat(cat(pub, be32(4000)), {1, 2, 3})), 0x6700},
      {"verify with a signature length that lies",
       case3e(0x80, 0x5E, 2, 0x80, cat(cat(cat(pub, be32(1)), {0x00, 0x00, 0x81}), block)), 0x6700},
      {"verify with a truncated key",
       case3e(0x80, 0x5E, 2, 0x80, bytes(pub.begin(), pub.end() - 5)), 0x6A80},
      {"raw operation on a value above the modulus", case4e(0xC0, 0x14, 1, 0, cat(slot, block), 0),
       0x6A80},
      {"raw operation on a short block", case4e(0xC0, 0x16, 1, 0, cat(slot, bytes(127, 1)), 0),
       0x6A80},
      {"signing with an empty slot", case4e(0xC0, 0x1C, 0, 3, cat(slot, {1, 2, 3}), 0), 0x6A8C},
      {"signing with an unknown hash", case4e(0xC0, 0x1C, 1, 9, cat(slot, {1, 2, 3}), 0), 0x6A86},
      {"signing data too long to pad", case3e(0x80, 0x58, 2, 0x80, cat(slot, bytes(118, 1))),
       0x6700},
      {"working-memory operation without a key", case4e(0xC0, 0x86, 1, 0, bytes(128, 1), 0),
       0x6A8C},
      {"second half of a working-memory key alone", case3e(0xC0, 0x84, 1, 0, bytes(896, 1)),
       0x6700},
      {"session key export with a short header", case4e(0x80, 0x5A, 0, 0, slot, 0), 0x6700},
      {"session key export for an unknown algorithm",
       case4e(0x80, 0x5A, 0, 0, cat(cat(slot, be32(0x12345678)), pub), 0), 0x6A81},
      {"session key export by a key that does not exist",
       case4e(0x80, 0x5C, 0, 0, cat(cat(slot, {0, 7}), pub), 0), 0x6A8C},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sw(r.apdu), r.expected);
  }
}

TEST_F(card_os_rsa, broken_import_chains_leave_the_slot_empty) {
  bytes chained_header = case3e(0xD0, 0x20, 0, 0, slot);
  const bytes blob(1164, 0x11);
  struct row {
    const char* what;
    std::vector<bytes> pieces;  // sent after the header
  };
  const row rows[] = {
      {"a piece past the announced length", {case3e(0xC0, 0x20, 0, 0, bytes(1165, 1))}},
      {"another command between the pieces",
       {case3e(0xD0, 0x20, 0, 0, bytes(1000, 1)), case2e(0x80, 0x50, 0, 0, 8),
        case3e(0xC0, 0x20, 0, 0, bytes(164, 1))}},
      {"the chain ends short", {case3e(0xC0, 0x20, 0, 0, bytes(1000, 1))}},
      {"numbers that make no key", {case3e(0xC0, 0x20, 0, 0, blob)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(sw(chained_header), 0x9000);
    std::uint16_t last = 0;
    for (const bytes& piece : r.pieces) last = sw(piece);
    EXPECT_NE(last, 0x9000);
    // The exchange slot has no key.
    EXPECT_EQ(sw(case4e(0xC0, 0x18, 0, 0, cat(slot, {1, 2, 3}), 0)), 0x6A8C);
  }
}

// C0 80, 82 and 84 serve the external RSA pair under P1 1 and the SM2 pair under P1 2; other
// P1 values are refused. A command for one algorithm ends a half-sent RSA key of the other.
TEST_F(card_os_rsa, external_key_instructions_by_algorithm) {
  const bytes rsa_private = run(case4e(0xC0, 0x80, 1, 1, bytes{0x04, 0x00}, 0));
  ASSERT_EQ(sw_of(rsa_private), 0x9000);
  EXPECT_EQ(data_of(rsa_private).size(), 896U);
  const bytes sm2_private = run(case4e(0xC0, 0x80, 2, 1, bytes{0x01, 0x00}, 0));
  ASSERT_EQ(sw_of(sm2_private), 0x9000);
  EXPECT_EQ(data_of(sm2_private).size(), 64U);
  const bytes rsa_public = run(case2e(0xC0, 0x82, 1, 0, 0));
  ASSERT_EQ(sw_of(rsa_public), 0x9000);
  EXPECT_EQ(data_of(rsa_public).size(), 268U);
  EXPECT_EQ(sw(case2e(0xC0, 0x82, 2, 0, 0)), 0x9000);
  for (const std::uint8_t p1 : {0x00, 0x03, 0xFF}) {
    SCOPED_TRACE(p1);
    EXPECT_EQ(sw(case4e(0xC0, 0x80, p1, 1, bytes{0x04, 0x00}, 0)), 0x6A86);
    EXPECT_EQ(sw(case2e(0xC0, 0x82, p1, 0, 0)), 0x6A86);
    EXPECT_EQ(sw(case3e(0xC0, 0x84, p1, 0, bytes(200, 1))), 0x6A86);
  }
  // The blob as it lies in memory: AlgID and BitLen low byte first, unlike the export's answer.
  bytes blob_head = data_of(rsa_public);
  std::reverse(blob_head.begin(), blob_head.begin() + 4);
  std::reverse(blob_head.begin() + 4, blob_head.begin() + 8);
  const bytes head = case3e(0xD0, 0x84, 1, 0, blob_head);
  const bytes tail = case3e(0xC0, 0x84, 1, 0, data_of(rsa_private));
  const bytes sm2_load = case3e(0xC0, 0x84, 2, 0, bytes(200, 0));
  ASSERT_EQ(sw(head), 0x9000);
  EXPECT_EQ(sw(tail), 0x9000);
  ASSERT_EQ(sw(head), 0x9000);
  static_cast<void>(sw(sm2_load));
  EXPECT_EQ(sw(tail), 0x6700);
}

}  // namespace
}  // namespace zq5::vtoken::test

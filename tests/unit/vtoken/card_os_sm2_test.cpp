// SPDX-License-Identifier: Apache-2.0
// The card OS's SM2 commands as a host sends them: malformed or hostile data is refused with a
// status word and changes nothing; key pairs live in the store.
#include <string>

#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

// Sends SM2 commands to the card OS as raw APDUs, checks the status words and compares the stored
// public key to show whether anything changed. The setup makes an application, verifies the user
// PIN and creates a container, but no key, so a test has to call generate before it can expect a
// signing pair. One test runs a table of refused commands against a single pair; the other follows
// a pair through a restart and the loss of the PIN state.
bytes be32(std::uint32_t v) {
  bytes out;
  put_be(out, v, 4);
  return out;
}

class card_os_sm2 : public card_os_apps {
 protected:
  void SetUp() override {
    app = make_app();
    ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
    const bytes answer = run(case4e(0x80, 0x40, 0, 0, cat(id_bytes(app), text("K")), 2));
    ASSERT_EQ(sw_of(answer), 0x9000);
    cont = static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
    address = cat(id_bytes(app), id_bytes(cont));
  }
  // "GenECCKeyPair": X and Y.
  bytes generate() {
    const bytes answer = run(case4e(0x80, 0x70, 0, 0, cat(address, be32(256)), 0));
    EXPECT_EQ(sw_of(answer), 0x9000);
    return data_of(answer);
  }
  bytes public_key(std::uint8_t sign) {
    const bytes answer = run(case4e(0x80, 0x88, sign, 0, address, 0));
    return sw_of(answer) == 0x9000 ? data_of(answer) : bytes{};
  }
  std::uint16_t app = 0;
  std::uint16_t cont = 0;
  bytes address;
};

TEST_F(card_os_sm2, malformed_commands_are_refused_and_change_nothing) {
  const bytes xy = generate();
  const bytes key = cat(be32(256), xy);
  const bytes digest(32, 0x42);
  const bytes signature(64, 0x01);
  // A point off the curve: Y with one bit changed.
  bytes off_curve = key;
  off_curve[67] ^= 0x01;
  const bytes cipher_header = cat(cat(be32(0x100), bytes{0x04}), bytes(96, 0x07));
  const bytes unknown = cat(id_bytes(app), id_bytes(static_cast<std::uint16_t>(cont + 50)));
  const struct {
    const char* what;
    bytes apdu;
    std::uint16_t expected;
  } cases[] = {
      {"key bits other than 256", case4e(0x80, 0x70, 0, 0, cat(address, be32(192)), 0), 0x6A80},
      {"key generation without bits", case4e(0x80, 0x70, 0, 0, address, 0), 0x6700},
      {"an unknown container", case4e(0x80, 0x70, 0, 0, cat(unknown, be32(256)), 0), 0x6A88},
      {"signing with P1 other than 2",
       case3e(0x80, 0x74, 0x01, 0, cat(cat(address, be32(32)), digest)), 0x6A86},
      {"signing a 31-byte digest",
       case3e(0x80, 0x74, 0x02, 0, cat(cat(address, be32(31)), bytes(31, 1))), 0x6700},
      {"signing with a length that is not the data's",
       case3e(0x80, 0x74, 0x02, 0, cat(cat(address, be32(33)), digest)), 0x6700},
      {"signing with the empty exchange slot",
       case3e(0xC0, 0x2A, 0x02, 0x00, cat(cat(address, be32(32)), digest)), 0x6A8C},
      {"verifying under a point off the curve",
       case3e(0x80, 0x76, 0, 0, cat(cat(cat(off_curve, be32(32)), digest), signature)), 0x6A80},
      {"verifying under a key of 512 bits",
       case3e(0x80, 0x76, 0, 0, cat(cat(cat(cat(be32(512), xy), be32(32)), digest), signature)),
       0x6A80},
      {"a wrong signature",
       case3e(0x80, 0x76, 0, 0, cat(cat(cat(key, be32(32)), digest), signature)), 0x6A80},
      {"encrypting nothing", case4e(0x80, 0x7A, 0, 0, cat(key, be32(0)), 0), 0x6700},
      {"encrypting with a length past the data",
       case4e(0x80, 0x7A, 0, 0, cat(cat(key, be32(100)), bytes(99, 1)), 0), 0x6700},
      {"decrypting a ciphertext with a wrong tag",
       case4e(0xC0, 0x28, 0x01, 0,
              cat(cat(address, be32(121)), cat(cat(cat(be32(0x200), bytes{0x04}), bytes(96, 7)),
                                               cat(be32(16), bytes(16, 1)))),
              0),
       0x6A80},
      {"decrypting a C2 shorter than its CipherLen",
       case4e(0xC0, 0x28, 0x01, 0,
              cat(cat(address, be32(120)), cat(cipher_header, cat(be32(16), bytes(15, 1)))), 0),
       0x6A80},
      {"decrypting with a point off the curve",
       case4e(0xC0, 0x28, 0x01, 0,
              cat(cat(address, be32(121)), cat(cipher_header, cat(be32(16), bytes(16, 1)))), 0),
       0x6A80},
      {"an enveloped key with 65 ciphertext bytes",
       case3e(0x80, 0x72, 0, 0, cat(address, bytes(217 + 65, 0))), 0x6700},
      {"a session key of an unknown algorithm",
       case4e(0x80, 0xA0, 0, 0, cat(cat(cat(address, be32(0x12345678)), be32(16)), bytes(16, 1)),
              0),
       0x6A81},
      {"an external operation without a key loaded",
       case4e(0xC0, 0x88, 0x00, 0, cat(be32(32), digest), 0), 0x6985},
      {"an agreement that does not exist",
       case4e(0x80, 0x86, 0, 0, cat(cat(cat(cat(address, be32(3)), key), key), be32(0)), 0),
       0x6A8C},
      {"the exchange public key of an empty slot", case4e(0x80, 0x88, 0, 0, address, 0), 0x6A8C},
      {"an external key pair of no algorithm", case4e(0xC0, 0x80, 0x03, 0x01, bytes{0x04, 0x00}, 0),
       0x6A86},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.expected);
  }
  EXPECT_EQ(public_key(1), key);
}

TEST_F(card_os_sm2, key_pairs_stay_in_the_store_and_need_the_user_pin) {
  const bytes xy = generate();
  restart(hardware_);
  ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  EXPECT_EQ(public_key(1), cat(be32(256), xy));
  // The container row records the signing pair: SM2, 256 bits.
  const bytes info = data_of(run(case4e(0x80, 0x4A, 0, 0, cat(id_bytes(app), text("K")), 11)));
  EXPECT_EQ(info, cat(cat(bytes{2}, be32(256)), bytes(6, 0)));
  ASSERT_EQ(clear_state(app), 0x9000);
  EXPECT_EQ(sw(case4e(0x80, 0x70, 0, 0, cat(address, be32(256)), 0)), 0x6982);
  EXPECT_EQ(sw(case3e(0x80, 0x74, 0x02, 0, cat(cat(address, be32(32)), bytes(32, 1)))), 0x6982);
  EXPECT_EQ(public_key(1), cat(be32(256), xy));
}

}  // namespace
}  // namespace zq5::vtoken::test

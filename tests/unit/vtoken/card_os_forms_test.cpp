// SPDX-License-Identifier: Apache-2.0
// The token takes each command only in its own form: a wrong case or a wrong Le is refused
// with 6700 before the command runs, while the right form reaches the command (which may still
// refuse it for what its data says).
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

using card_os_forms = card_os_apps;

bytes short_case2(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                  std::uint8_t le) {
  return {cla, ins, p1, p2, le};
}

bytes short_case4(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                  const bytes& data, std::uint8_t le) {
  bytes out = {cla, ins, p1, p2, static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(le);
  return out;
}

TEST_F(card_os_forms, a_wrong_case_or_le_is_refused_with_6700) {
  const bytes unknown_app = id_bytes(0x7777);
  const bytes slot = cat(unknown_app, id_bytes(1));
  const bytes key = cat(slot, id_bytes(1));
  const bytes digest(32, 0x5A);
  const bytes sign_data = cat(cat(slot, {0, 0, 0, 32}), digest);
  // IV length 16, the IV, padding type, feedback bits.
  const bytes cipher_params = cat(cat(key, {0x00, 0x10}), bytes(24, 0));
  bytes read = unknown_app;
  put_be(read, 0, 2);   // offset
  put_be(read, 16, 2);  // length
  put_be(read, 1, 2);
  read.push_back('f');
  struct row {
    const char* what;
    bytes apdu;
    std::uint16_t expected;
  };
  const row rows[] = {
      {"GetDevInfo, Le 0", case2e(0x80, 0x04, 0, 0, 0), 0x9000},
      {"GetShortDevInfo, short Le 00", short_case2(0x80, 0x04, 1, 0, 0), 0x9000},
      // Short Le 00 asks for at most 256 bytes: the 288-byte record does not fit.
      {"GetDevInfo, short Le 00", short_case2(0x80, 0x04, 0, 0, 0), 0x6700},
      {"GetDevInfo with an Le of its length", case2e(0x80, 0x04, 0, 0, 288), 0x6700},
      {"GetDevInfo in case 1", case1(0x80, 0x04, 0, 0), 0x6700},
      {"GetPinInfo, Le 3", case4e(0x80, 0x14, 0, 1, unknown_app, 3), 0x6A88},
      {"GetPinInfo, short Le 3", short_case4(0x80, 0x14, 0, 1, unknown_app, 3), 0x6A88},
      {"GetPinInfo with Le 0", case4e(0x80, 0x14, 0, 1, unknown_app, 0), 0x6700},
      {"GetPinInfo with Le 4", case4e(0x80, 0x14, 0, 1, unknown_app, 4), 0x6700},
      {"GetPinInfo in case 3", case3e(0x80, 0x14, 0, 1, unknown_app), 0x6700},
      {"OpenApplication with Le 0", case4e(0x80, 0x26, 0, 0, text("NONE"), 0), 0x6700},
      {"GenRandom, any Le the host asks for", case2e(0x80, 0x50, 0, 0, 16), 0x9000},
      {"ReadFile, Le the length asked for", case4e(0x80, 0x38, 0, 0, read, 16), 0x6A88},
      {"ReadFile with an Le other than the length", case4e(0x80, 0x38, 0, 0, read, 17), 0x6700},
      {"ReadFile with Le 0", case4e(0x80, 0x38, 0, 0, read, 0), 0x6700},
      {"EnumContainers in case 4", case4e(0x80, 0x46, 0, 0, unknown_app, 0), 0x6700},
      {"SetzFSCursor in case 2", case2e(0xC0, 0x52, 0, 0, 0), 0x6700},
      {"ECCSignData in case 3", case3e(0x80, 0x74, 2, 0, sign_data), 0x6A88},
      {"ECCSignData in case 4", case4e(0x80, 0x74, 2, 0, sign_data, 68), 0x6700},
      {"ECCSignDataEx in case 4", case4e(0xC0, 0x2A, 2, 0, sign_data, 68), 0x6700},
      {"DecryptInit in case 4", case4e(0x80, 0xAC, 0, 0, cipher_params, 0), 0x6A8C},
      {"DecryptInit in case 3", case3e(0x80, 0xAC, 0, 0, cipher_params), 0x6700},
      {"EncryptInit in case 4", case4e(0x80, 0xA4, 0, 0, cipher_params, 0), 0x6700},
      {"GenRSAKeyPair, Le 0", case4e(0x80, 0x54, 0, 0, cat(slot, {8, 0}), 0), 0x6A93},
      {"GenRSAKeyPair with an Le", case4e(0x80, 0x54, 0, 0, cat(slot, {8, 0}), 260), 0x6700},
      {"ExportPublicKey with an Le", case4e(0x80, 0x88, 1, 0, slot, 512), 0x6700},
      {"MacFinal with an Le", case4e(0x80, 0xC2, 0, 0, key, 16), 0x6700},
      {"ExportExtSM2PubKey with an Le", case2e(0xC0, 0x82, 2, 0, 136), 0x6700},
      {"Digest of nothing, case 2", case2e(0x80, 0xB6, 0, 0, 0), 0x6985},
      {"Digest in case 3", case3e(0x80, 0xB6, 0, 0, digest), 0x6700},
      // A chain's links before the last carry data and no Le.
      {"a chain link with an Le", case4e(0x90, 0x4C, 0, 0, cat(cat(slot, {1}), {0, 0, 1, 0}), 0),
       0x6700},
      {"a chain for a command that takes none", case2e(0x90, 0x22, 0, 0, 0), 0x6884},
      {"an instruction the token lacks", case2e(0x80, 0xFE, 0, 0, 0), 0x6D00},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sw(r.apdu), r.expected);
  }
}

}  // namespace
}  // namespace zq5::vtoken::test

// SPDX-License-Identifier: Apache-2.0
// Files on the card OS: records, access rights against the security state, reads that stop at
// the end, writes inside the size, capacity, and listing in pages.
#include "app_fixture.h"

namespace zq5::vtoken::test {
namespace {

// Drives the card's file commands and checks status words, returned bytes and the space left on
// the token. hi and lo split an application identifier over P1 and P2, as create, delete,
// information and list expect it; read and write carry it in their data and keep P1 and P2 zero.
// Tests build on the state left by earlier steps, such as a verified PIN, a written file or a
// half-read list, so the order of commands within a test matters.
std::uint8_t hi(std::uint16_t v) {
  return static_cast<std::uint8_t>(v >> 8);
}
std::uint8_t lo(std::uint16_t v) {
  return static_cast<std::uint8_t>(v);
}

TEST_F(card_os_apps, access_rights_follow_the_security_state) {
  app_spec spec;
  spec.create_rights = 0x10;  // only a verified user creates files
  const std::uint16_t app = make_app(spec);
  EXPECT_EQ(create_file(app, "secret", 32, 0x10, 0x01), 0x6982);
  ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  ASSERT_EQ(create_file(app, "secret", 32, 0x10, 0x01), 0x9000);
  // The user is verified by now, so the refusal is about the name already being in use, not about
  // rights.
  EXPECT_EQ(create_file(app, "secret", 32, 0x10, 0x01), 0x6A92);

  // Read for the user, write for the administrator.
  EXPECT_EQ(sw(read_file_apdu(app, "secret", 0, 32)), 0x9000);
  EXPECT_EQ(sw(write_file_apdu(app, "secret", 0, text("x"))), 0x6982);
  ASSERT_EQ(verify(app, k_admin, "admin-pin"), 0x9000);
  EXPECT_EQ(sw(write_file_apdu(app, "secret", 0, text("x"))), 0x9000);

  // "ClearSecureState" ends both; so does a wrong try of the PIN concerned.
  ASSERT_EQ(clear_state(app), 0x9000);
  EXPECT_EQ(sw(read_file_apdu(app, "secret", 0, 32)), 0x6982);
  EXPECT_EQ(sw(write_file_apdu(app, "secret", 0, text("x"))), 0x6982);
  // Deleting also depends on the file's rights: with neither PIN verified it is refused.
  EXPECT_EQ(sw(case3e(0x80, 0x32, hi(app), lo(app), text("secret"))), 0x6982);
  ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  // The low digit of 0x63C4 is the number of tries left.
  ASSERT_EQ(verify(app, k_user, "wrong"), 0x63C4);
  EXPECT_EQ(sw(read_file_apdu(app, "secret", 0, 32)), 0x6982);
  EXPECT_EQ(clear_state(app + 1), 0x6A88);

  // The state is the application's own: another application's PIN opens nothing here.
  app_spec other;
  other.name = "OTHER";
  const std::uint16_t second = make_app(other);
  ASSERT_EQ(verify(second, k_user, "user-pin"), 0x9000);
  // Both applications use the same user PIN text, yet verifying it in the second does not restore
  // the state that the wrong try ended in the first.
  EXPECT_EQ(sw(read_file_apdu(app, "secret", 0, 32)), 0x6982);

  // Rights 0x00: nobody, not even the administrator.
  ASSERT_EQ(verify(app, k_admin, "admin-pin"), 0x9000);
  ASSERT_EQ(verify(app, k_user, "user-pin"), 0x9000);
  // The user PIN is needed just to create this file; its own rights then shut out both roles, for
  // reading as well as for deleting.
  ASSERT_EQ(create_file(app, "sealed", 4, 0x00, 0x00), 0x9000);
  EXPECT_EQ(sw(read_file_apdu(app, "sealed", 0, 4)), 0x6982);
  EXPECT_EQ(sw(case3e(0x80, 0x32, hi(app), lo(app), text("sealed"))), 0x6982);
  EXPECT_EQ(sw(case3e(0x80, 0x32, hi(app), lo(app), text("secret"))), 0x9000);
  EXPECT_EQ(sw(case3e(0x80, 0x32, hi(app), lo(app), text("secret"))), 0x6A93);
}

TEST_F(card_os_apps, reads_stop_at_the_end_and_writes_stay_inside) {
  const std::uint16_t app = make_app();
  ASSERT_EQ(create_file(app, "ten", 10), 0x9000);
  ASSERT_EQ(sw(write_file_apdu(app, "ten", 0, text("0123456789"))), 0x9000);
  // Overwrites two bytes in the middle and must keep the rest, giving 0123ab6789.
  ASSERT_EQ(sw(write_file_apdu(app, "ten", 4, text("ab"))), 0x9000);

  struct read_case {
    std::uint16_t offset;
    std::uint16_t length;
    std::string data;
    std::uint16_t sw;
  };
  // A read across the end is shortened: offset 6 with length 8 returns the four bytes left. Offset
  // 10, equal to the size, is still valid and returns nothing; 11 is refused.
  const read_case reads[] = {
      {0, 10, "0123ab6789", 0x9000}, {6, 8, "6789", 0x9000}, {9, 1, "9", 0x9000},
      {10, 5, "", 0x9000},           {11, 1, "", 0x6B00},    {3, 0, "", 0x9000},
  };
  for (const read_case& r : reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    const bytes answer = run(read_file_apdu(app, "ten", r.offset, r.length));
    EXPECT_EQ(sw_of(answer), r.sw);
    EXPECT_EQ(data_of(answer), text(r.data));
  }

  struct write_case {
    std::uint16_t offset;
    std::size_t length;
    std::uint16_t sw;
  };
  // Writes are not shortened: 8 plus 3 passes the size of 10 and fails as a whole. Offset 11 fails
  // even with no data to write.
  const write_case writes[] = {
      {10, 0, 0x9000}, {8, 2, 0x9000}, {8, 3, 0x6A84}, {11, 0, 0x6B00}, {0, 11, 0x6A84},
  };
  for (const write_case& w : writes) {
    SCOPED_TRACE(std::to_string(w.offset) + "+" + std::to_string(w.length));
    EXPECT_EQ(sw(write_file_apdu(app, "ten", w.offset, bytes(w.length, 'Z'))), w.sw);
  }
  // Z stands only at 8 and 9, from the one write that fitted; the refused ones must not leave a
  // partial result.
  EXPECT_EQ(data_of(run(read_file_apdu(app, "ten", 0, 10))), text("0123ab67ZZ"));

  const bytes info = run(case4e(0x80, 0x36, hi(app), lo(app), text("ten"), 12));
  // The size comes most significant byte first, while the two rights fields have their value in
  // the first byte.
  EXPECT_EQ(info, (bytes{0, 0, 0, 10, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0x90, 0x00}));
  EXPECT_EQ(sw(case4e(0x80, 0x36, hi(app), lo(app), text("none"), 12)), 0x6A93);
  EXPECT_EQ(sw(read_file_apdu(app, "none", 0, 1)), 0x6A93);
}

TEST_F(card_os_apps, largest_file_round_trips_in_pieces) {
  const std::uint16_t app = make_app();
  ASSERT_EQ(create_file(app, "big", 65535), 0x9000);
  const bytes content = pattern(65535, 7);
  constexpr std::size_t piece = 2000;
  // 32 pieces of 2000 bytes and a last one of 1535. The highest offset is 64000, so the cast to 16
  // bits loses nothing.
  for (std::size_t at = 0; at < content.size(); at += piece) {
    const std::size_t n = std::min(piece, content.size() - at);
    ASSERT_EQ(sw(write_file_apdu(app, "big", static_cast<std::uint16_t>(at),
                                 bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                       content.begin() + static_cast<std::ptrdiff_t>(at + n)))),
              0x9000);
  }
  bytes back;
  // The loop ends at the first short answer, here the 1535 bytes at offset 64000. With a size that
  // is a multiple of 2000, the read at the end would return nothing and stop it as well.
  for (std::size_t at = 0;; at += piece) {
    const bytes answer = run(read_file_apdu(app, "big", static_cast<std::uint16_t>(at), piece));
    ASSERT_EQ(sw_of(answer), 0x9000);
    const bytes got = data_of(answer);
    back.insert(back.end(), got.begin(), got.end());
    if (got.size() < piece) break;
  }
  EXPECT_EQ(back, content);
}

TEST_F(card_os_apps, file_records_and_capacity) {
  const std::uint16_t app = make_app();
  struct create_case {
    const char* name;
    bytes record;
    std::uint16_t sw;
  };
  // 65536 is one more than the largest size, and 0x100 does not fit the one-byte range of rights.
  // The 43-byte row fails on the record's length, before its content counts.
  const create_case cases[] = {
      {"size 65536", file_record("f", 65536, 0xFF, 0xFF), 0x6A80},
      {"read rights 0x12", file_record("f", 1, 0x12, 0xFF), 0x6A80},
      {"write rights 0x100", file_record("f", 1, 0xFF, 0x100), 0x6A80},
      {"empty name", file_record("", 1, 0xFF, 0xFF), 0x6A80},
      {"43 bytes", bytes(43, 'a'), 0x6700},
  };
  for (const create_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sw(case3e(0x80, 0x30, hi(app), lo(app), c.record)), c.sw);
  }
  EXPECT_EQ(sw(case3e(0x80, 0x30, hi(app + 1), lo(app + 1), file_record("f", 1, 0xFF, 0xFF))),
            0x6A88);

  // The token's capacity counts the sizes of all files, and the device record shows what is
  // left of it.
  store_->update([](token_content& t) { t.fs_capacity = 100000; });
  ASSERT_EQ(create_file(app, "a", 65535), 0x9000);
  // After the first file 100000 - 65535 = 34465 bytes are left, so this is one too many and the
  // next create fills the token exactly.
  EXPECT_EQ(create_file(app, "b", 34466), 0x6A84);
  ASSERT_EQ(create_file(app, "b", 34465), 0x9000);
  const bytes record = data_of(run(case2e(0x80, 0x04, 0x00, 0x00, 0)));
  ASSERT_EQ(record.size(), 288u);
  EXPECT_EQ(bytes(record.begin() + 220, record.begin() + 224), (bytes{0, 0, 0, 0}));
  ASSERT_EQ(sw(case3e(0x80, 0x32, hi(app), lo(app), text("b"))), 0x9000);
  const bytes after = data_of(run(case2e(0x80, 0x04, 0x00, 0x00, 0)));
  // Deleting b gives its bytes back: 0x86A1 is 34465.
  EXPECT_EQ(bytes(after.begin() + 220, after.begin() + 224), (bytes{0, 0, 0x86, 0xA1}));

  hardware_config few;
  // File a still exists, so c is the second file and d the third. Both are empty, which rules out
  // capacity as the cause of the refusal.
  few.max_files_per_application = 2;
  restart(few);
  EXPECT_EQ(create_file(app, "c", 0), 0x9000);
  EXPECT_EQ(create_file(app, "d", 0), 0x6A84);
}

TEST_F(card_os_apps, malformed_file_commands_are_refused) {
  const std::uint16_t app = make_app();
  ASSERT_EQ(create_file(app, "f", 8), 0x9000);
  const bytes read = read_file_apdu(app, "f", 0, 4);
  // Cuts the command down to its data: seven bytes of header and extended length in front, two
  // bytes of expected length behind. The write command below has no expected length, so only its
  // front is cut.
  const bytes read_data(read.begin() + 7, read.end() - 2);
  bytes long_name = read_data;
  // Low byte of the two-byte name length at positions 6 and 7.
  long_name[7] = 2;  // name length 2, one byte given
  const bytes write = write_file_apdu(app, "f", 0, text("abcd"));
  const bytes write_data(write.begin() + 7, write.end());
  bytes wrong_count = write_data;
  // Low byte of the data count, which follows the one-character name.
  wrong_count[8] = 5;  // says 5 data bytes, carries 4
  bytes huge_name = write_data;
  // High byte of the name length, which becomes 0xFF01.
  huge_name[4] = 0xFF;  // the name would run past the data
  struct bad_case {
    const char* name;
    bytes apdu;
    std::uint16_t sw;
  };
  // Broken lengths give 0x6700 and a nonzero P1 gives 0x6A86. The name with a zero byte is well
  // formed as a command, so it is looked up and simply not found.
  const bad_case cases[] = {
      {"read name length past the data", case4e(0x80, 0x38, 0, 0, long_name, 4), 0x6700},
      {"read of 7 bytes", case4e(0x80, 0x38, 0, 0, bytes(7, 0), 4), 0x6700},
      {"read longer than the buffer", read_file_apdu(app, "f", 0, 4000), 0x6700},
      {"write with a wrong data count", case3e(0x80, 0x3A, 0, 0, wrong_count), 0x6700},
      {"write with a huge name length", case3e(0x80, 0x3A, 0, 0, huge_name), 0x6700},
      {"write of 5 bytes", case3e(0x80, 0x3A, 0, 0, bytes(5, 0)), 0x6700},
      {"read with P1", case4e(0x80, 0x38, 1, 0, read_data, 4), 0x6A86},
      {"name with a zero byte", read_file_apdu(app, std::string("f\0", 2), 0, 4), 0x6A93},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
}

TEST_F(card_os_apps, file_names_come_in_pages) {
  hardware_config small;
  small.list_page_names = 3;
  restart(small);
  const std::uint16_t app = make_app();
  std::string expected;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
    ASSERT_EQ(create_file(app, name, 1), 0x9000);
    expected += std::string(name) + '\0';
  }
  // One more zero closes the whole list. It appears once, after the last page, not at the end of
  // each page.
  expected += '\0';
  std::vector<std::uint16_t> sws;
  EXPECT_EQ(all_pages(case2e(0x80, 0x34, hi(app), lo(app), 0), &sws), text(expected));
  EXPECT_EQ(sws, (std::vector<std::uint16_t>{0x6A9E, 0x6A9E, 0x9000}));
  // A list of another application is a new list.
  ASSERT_EQ(sw(case2e(0x80, 0x34, hi(app), lo(app), 0)), 0x6A9E);
  EXPECT_EQ(sw(case2e(0x80, 0x34, hi(app + 1), lo(app + 1), 0)), 0x6A88);
  sws.clear();
  // All seven names show that the refused request ended the earlier list; a continued one would
  // begin at d.
  EXPECT_EQ(names_of(all_pages(case2e(0x80, 0x34, hi(app), lo(app), 0), &sws)).size(), 7u);
}

}  // namespace
}  // namespace zq5::vtoken::test

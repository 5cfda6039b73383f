// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_wire.h"
#include "crypto/byte_order.h"
#include "skf/file.h"

namespace zq5::skf {
namespace {

using namespace test_wire;

// A token whose transfer block is 1000 bytes (command buffer 1032).
class skf_files : public app_wire {
 protected:
  // The piece sizes expected throughout follow from this number: 1032 less 32 spare bytes leaves
  // 1000 bytes of file data in a command.
  vtoken::target_config token_config() const override {
    vtoken::target_config config;
    config.hardware.max_buffer = 1032;
    return config;
  }
  void SetUp() override {
    app_wire::SetUp();
    app = open_app();
  }

  // Offset and length of every "ReadFile" since the mark.
  std::vector<std::pair<unsigned, unsigned>> read_pieces() const {
    // After the 7 header bytes come the application id at 7, the offset at 9 and the length asked
    // for at 11, each two bytes with the high one first.
    std::vector<std::pair<unsigned, unsigned>> pieces;
    for (const bytes& apdu : sent()) {
      if (apdu[1] != 0x38) continue;
      pieces.emplace_back(crypto::get_be16(&apdu[9]), crypto::get_be16(&apdu[11]));
    }
    return pieces;
  }
  std::vector<std::pair<unsigned, unsigned>> write_pieces(const std::string& name) const {
    std::vector<std::pair<unsigned, unsigned>> pieces;
    for (const bytes& apdu : sent()) {
      if (apdu[1] != 0x3A) continue;
      // In a write the name comes before the data length, so that length moves with the name: 13
      // plus 3 puts it at 16 for "log". The name passed here must be the one that was written, or
      // the wrong bytes are read as a length.
      pieces.emplace_back(crypto::get_be16(&apdu[9]), crypto::get_be16(&apdu[13 + name.size()]));
    }
    return pieces;
  }
  // Values wrap at 256. Different seeds make pieces of equal length distinguishable, so one stored
  // in the wrong place shows.
  static bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
  }

  HAPPLICATION app = nullptr;
};

TEST_F(skf_files, create_sends_the_file_record) {
  ASSERT_EQ(status(create_file(app, "notes", 300, SECURE_USER_ACCOUNT, SECURE_ANYONE_ACCOUNT)),
            static_cast<ULONG>(SAR_OK));
  // The name is padded with zeros to 32 bytes, then come the size (300 is 01 2C, high byte first)
  // and the two rights, which have their value in the first of four bytes. 32 + 4 + 4 + 4 makes
  // the 44 in the header.
  const bytes record = text("notes") + bytes(27, 0) + bytes{0x00, 0x00, 0x01, 0x2C} +
                       bytes{0x10, 0, 0, 0} + bytes{0xFF, 0, 0, 0};
  EXPECT_EQ(sent(), (std::vector<bytes>{bytes{0x80, 0x30, 0x12, 0x34, 0x00, 0x00, 44} + record}));
}

TEST_F(skf_files, create_checks_in_order_before_sending) {
  const std::string longest(31, 'f');
  const std::string too_long(32, 'f');
  // Each of the first rows breaks several rules and expects the error of the earliest check: the
  // name length, then the size, then the rights. The next rows break one right at a time, and the
  // last two have no name.
  const struct {
    const char* name;
    ULONG size;
    ULONG read;
    ULONG write;
    ULONG expected;
  } cases[] = {
      {too_long.c_str(), 65536, 0x12, 0x12, SAR_NAMELENERR},
      {"f", 65536, 0x12, 0x12, SAR_INDATALENERR},
      {"f", 65535, 0x12, 0x10, SAR_INVALIDPARAMERR},
      {"f", 65535, 0x10, 0x02, SAR_INVALIDPARAMERR},
      {"", 1, 0x10, 0x10, SAR_INVALIDPARAMERR},
      {nullptr, 1, 0x10, 0x10, SAR_INVALIDPARAMERR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status(create_file(app, c.name, c.size, c.read, c.write)), c.expected)
        << (c.name != nullptr ? c.name : "null");
  }
  EXPECT_TRUE(sent().empty());
  // The largest values that pass: a 31-character name, which leaves room for a closing zero in 32
  // bytes, and a size of 65535.
  EXPECT_EQ(status(create_file(app, longest.c_str(), 65535, 0x11, 0x00)),
            static_cast<ULONG>(SAR_OK));
}

// Names travel into fixed fields and length bytes: one too long is refused, never cut.
TEST_F(skf_files, long_names_are_refused_everywhere) {
  const std::string too_long(32, 'f');
  BYTE buffer[8] = {};
  ULONG length = sizeof buffer;
  FILEATTRIBUTE info{};
  EXPECT_EQ(status(delete_file(app, too_long.c_str())), static_cast<ULONG>(SAR_NAMELENERR));
  EXPECT_EQ(status(read_file(app, too_long.c_str(), 0, 8, buffer, &length)),
            static_cast<ULONG>(SAR_NAMELENERR));
  EXPECT_EQ(status(write_file(app, too_long.c_str(), 0, buffer, 8)),
            static_cast<ULONG>(SAR_NAMELENERR));
  // This call reports a long name with the general parameter error, where the others use
  // SAR_NAMELENERR.
  EXPECT_EQ(status(get_file_info(app, too_long.c_str(), &info)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_TRUE(sent().empty());
  // Delete sends the bare name, without padding or a closing zero, so the length in the header is
  // that of the name.
  ASSERT_EQ(status(delete_file(app, "gone")), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(sent().back(), (bytes{0x80, 0x32, 0x12, 0x34, 0x00, 0x00, 4} + text("gone")));
}

TEST_F(skf_files, reads_go_in_pieces_of_the_transfer_block) {
  queued[0x38] = {pattern(1000, 0) + k_ok, pattern(1000, 1) + k_ok, pattern(500, 2) + k_ok};
  // The buffer is 100 bytes longer than the read and filled with 0xEE, so a write past the 2500
  // bytes asked for is seen at out[2500].
  std::vector<BYTE> out(2600, 0xEE);
  ULONG length = static_cast<ULONG>(out.size());
  ASSERT_EQ(status(read_file(app, "data", 7, 2500, out.data(), &length)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, 2500U);
  EXPECT_EQ(read_pieces(),
            (std::vector<std::pair<unsigned, unsigned>>{{7, 1000}, {1007, 1000}, {2007, 500}}));
  // The 12 bytes of data are the application id, offset, length and name length at two bytes each,
  // then the four of the name. The 1000 asked for (03 E8) appears again at the end as the expected
  // answer length.
  EXPECT_EQ(sent()[0], (bytes{0x80, 0x38, 0x00, 0x00, 0x00, 0x00, 12, 0x12, 0x34, 0x00, 0x07, 0x03,
                              0xE8, 0x00, 0x04} +
                        text("data") + bytes{0x03, 0xE8}));
  EXPECT_EQ(bytes(out.begin() + 1000, out.begin() + 2000), pattern(1000, 1));
  EXPECT_EQ(out[2500], 0xEE);
}

TEST_F(skf_files, a_short_piece_ends_the_read) {
  // The second answer has 200 of the 1000 bytes asked for, which marks the end of the file. No
  // third command follows, and the length reported is 1000 + 200.
  queued[0x38] = {pattern(1000, 0) + k_ok, pattern(200, 1) + k_ok};
  std::vector<BYTE> out(2500, 0xEE);
  ULONG length = 2500;
  ASSERT_EQ(status(read_file(app, "data", 0, 2500, out.data(), &length)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, 1200U);
  EXPECT_EQ(read_pieces().size(), 2U);
  EXPECT_EQ(out[1200], 0xEE);

  // A piece that fails ends the read with its status.
  mark();
  queued[0x38] = {pattern(1000, 0) + k_ok, sw(0x6982)};
  // The length has to be set again before each call, since the last read left 1200 in it and a
  // read of 2500 would then be refused as too large for the buffer.
  length = 2500;
  EXPECT_EQ(status(read_file(app, "data", 0, 2500, out.data(), &length)),
            static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(read_pieces().size(), 2U);

  // A token that sends more than asked is refused, and nothing passes the buffer.
  queued[0x38] = {pattern(11, 0) + k_ok};
  std::vector<BYTE> small(12, 0xEE);
  length = 10;
  EXPECT_EQ(status(read_file(app, "data", 0, 10, small.data(), &length)),
            static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(small[10], 0xEE);
}

TEST_F(skf_files, read_lengths_and_offsets_are_checked_first) {
  std::vector<BYTE> out(70000);
  ULONG length = 100;
  EXPECT_EQ(status(read_file(app, "data", 0, 101, out.data(), &length)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 101U);
  // With room for 70000 bytes the buffer cannot be the reason for the next refusals: 65536 does
  // not fit the 16-bit offset or length field.
  length = 70000;
  EXPECT_EQ(status(read_file(app, "data", 65536, 1, out.data(), &length)),
            static_cast<ULONG>(SAR_INDATALENERR));
  EXPECT_EQ(status(read_file(app, "data", 0, 65536, out.data(), &length)),
            static_cast<ULONG>(SAR_INDATALENERR));
  EXPECT_EQ(status(read_file(app, "data", 0, 1, nullptr, &length)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(read_file(app, "data", 0, 1, out.data(), nullptr)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_TRUE(sent().empty());

  // Pieces never start beyond offset 65535: with full pieces from a token the read stops there
  // as at a file's end instead of wrapping to offset 0.
  queued[0x38] = {pattern(1000, 0) + k_ok, pattern(36, 0) + k_ok};
  // The first piece ends at 65500, and 65536 - 65500 leaves 36 bytes that can still be addressed.
  // The read succeeds with 1036 of the 2000 bytes.
  length = 2000;
  ASSERT_EQ(status(read_file(app, "data", 64500, 2000, out.data(), &length)),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(read_pieces(),
            (std::vector<std::pair<unsigned, unsigned>>{{64500, 1000}, {65500, 36}}));
  EXPECT_EQ(length, 1036U);
}

TEST_F(skf_files, writes_go_in_pieces_and_stop_at_the_first_failure) {
  const bytes data = pattern(2500, 3);
  ASSERT_EQ(status(write_file(app, "log", 10, data.data(), 1000)), static_cast<ULONG>(SAR_OK));
  // 03 F3 is 1011: application id, offset, name length and data length at two bytes each, 3 for
  // the name and 1000 of data.
  EXPECT_EQ(sent(), (std::vector<bytes>{bytes{0x80, 0x3A, 0x00, 0x00, 0x00, 0x03, 0xF3, 0x12, 0x34,
                                              0x00, 0x0A, 0x00, 0x03} +
                                        text("log") + bytes{0x03, 0xE8} + pattern(1000, 3)}));
  mark();
  ASSERT_EQ(status(write_file(app, "log", 10, data.data(), 2500)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(write_pieces("log"),
            (std::vector<std::pair<unsigned, unsigned>>{{10, 1000}, {1010, 1000}, {2010, 500}}));
  mark();
  // The second piece is refused for lack of room and the third is never sent. The first was
  // accepted by then, so a failed write can leave part of its data in the file.
  queued[0x3A] = {k_ok, sw(0x6A84)};
  EXPECT_EQ(status(write_file(app, "log", 0, data.data(), 2500)), static_cast<ULONG>(SAR_NO_ROOM));
  EXPECT_EQ(write_pieces("log").size(), 2U);
  mark();
  // Writing nothing succeeds without a command, and only then is a null data pointer used here.
  EXPECT_EQ(status(write_file(app, "log", 0, nullptr, 0)), static_cast<ULONG>(SAR_OK));
  EXPECT_TRUE(sent().empty());
}

// A piece's command data never exceeds the token's buffer (1032 here): names up to 24
// characters fit in its 32 spare bytes with a whole block, longer ones shorten the piece.
TEST_F(skf_files, write_pieces_fit_the_token_buffer_whatever_the_name) {
  const bytes data = pattern(2500, 3);
  for (const std::size_t length : {std::size_t{24}, std::size_t{25}, std::size_t{31}}) {
    const std::string name(length, 'n');
    SCOPED_TRACE(length);
    mark();
    ASSERT_EQ(status(write_file(app, name.c_str(), 0, data.data(), 2500)),
              static_cast<ULONG>(SAR_OK));
    // A write carries 8 bytes of fields besides name and data, so 24 characters give 8 + 24 + 1000
    // = 1032 exactly. With 25 the piece is 999 and with 31 it is 993, which leaves 514 for the
    // third.
    const unsigned piece = 1000 - static_cast<unsigned>(length > 24 ? length - 24 : 0);
    const auto pieces = write_pieces(name);
    ASSERT_EQ(pieces.size(), 3U);
    EXPECT_EQ(pieces[0], std::make_pair(0U, piece));
    EXPECT_EQ(pieces[1], std::make_pair(piece, piece));
    EXPECT_EQ(pieces[2], std::make_pair(2 * piece, 2500 - 2 * piece));
    for (const bytes& apdu : sent()) EXPECT_LE(apdu.size() - 7, 1032U);  // extended-length header
  }
}

// A write that would need an offset past 16 bits is refused whole, before a piece is written.
TEST_F(skf_files, write_offsets_never_wrap) {
  const bytes data(65536, 0x42);
  // The limit is on the end of the write: 60000 + 5536 = 65536 puts the last byte at offset 65535
  // and passes, while 2 + 65535 is one byte too far.
  const struct {
    ULONG offset;
    ULONG size;
    ULONG expected;
  } cases[] = {
      {65536, 1, SAR_INDATALENERR},    {0, 65536, SAR_INDATALENERR}, {2, 65535, SAR_INDATALENERR},
      {60000, 6000, SAR_INDATALENERR}, {60000, 5536, SAR_OK},        {0, 65535, SAR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    mark();
    EXPECT_EQ(status(write_file(app, "big", c.offset, data.data(), c.size)), c.expected);
    const auto pieces = write_pieces("big");
    if (c.expected != SAR_OK) {
      EXPECT_TRUE(pieces.empty());
      continue;
    }
    // Walks the pieces to show that each starts where the one before ended and that together they
    // cover exactly the requested range.
    unsigned expected_offset = c.offset;
    for (const auto& [offset, length] : pieces) {
      EXPECT_EQ(offset, expected_offset);
      expected_offset += length;
    }
    EXPECT_EQ(expected_offset, c.offset + c.size);
  }
}

TEST_F(skf_files, file_information_is_read_whole) {
  queued[0x36].push_back(bytes{0x00, 0x00, 0x01, 0x2C, 0x10, 0, 0, 0, 0xFF, 0, 0, 0} + k_ok);
  FILEATTRIBUTE info;
  // Filled with 0x5A first, so that a field the call leaves unset cannot pass for a zero.
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(status(get_file_info(app, "notes", &info)), static_cast<ULONG>(SAR_OK));
  // The answer asked for is 12 bytes (00 0C), size and two rights. It holds no name, so FileName
  // has to come from the caller's argument.
  EXPECT_EQ(sent().back(),
            (bytes{0x80, 0x36, 0x12, 0x34, 0x00, 0x00, 5} + text("notes") + bytes{0x00, 0x0C}));
  EXPECT_STREQ(info.FileName, "notes");
  EXPECT_EQ(info.FileName[31], '\0');
  EXPECT_EQ(ULONG{info.FileSize}, 300U);
  EXPECT_EQ(ULONG{info.ReadRights}, 0x10U);
  EXPECT_EQ(ULONG{info.WriteRights}, 0xFFU);

  // One byte short of 12 is a failure, and the structure keeps the 300 from the earlier call
  // instead of being partly overwritten.
  queued[0x36].push_back(bytes(11, 1) + k_ok);
  EXPECT_EQ(status(get_file_info(app, "notes", &info)), static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(ULONG{info.FileSize}, 300U);
  queued[0x36].push_back(bytes(12, 1) + k_ok);
  // Without a structure to fill, the call still asks the token and takes its answer, so it can
  // serve to see whether a file exists.
  EXPECT_EQ(status(get_file_info(app, "notes", nullptr)), static_cast<ULONG>(SAR_OK));
  queued[0x36].push_back(sw(0x6A93));
  EXPECT_EQ(status(get_file_info(app, "notes", &info)), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
}

TEST_F(skf_files, file_list_pages_are_joined) {
  const bytes page1 = text("a") + bytes{0} + text("bb") + bytes{0};
  const bytes page2 = text("ccc") + bytes{0, 0};
  // Status 6A9E says that more names follow, so the library asks again and appends the next page.
  // The size is 5 + 5 = 10 bytes, with the closing zeros counted.
  queued[0x34] = {page1 + sw(0x6A9E), page2 + k_ok};
  ULONG size = 0;
  ASSERT_EQ(status(enum_files(app, nullptr, &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, page1.size() + page2.size());
  EXPECT_EQ(sent().front(), (bytes{0x80, 0x34, 0x12, 0x34, 0x00, 0x00, 0x00}));
  // The size query already fetched both pages, and the second call fetches them anew, so the
  // answers must be queued again.
  queued[0x34] = {page1 + sw(0x6A9E), page2 + k_ok};
  std::vector<char> list(size);
  ASSERT_EQ(status(enum_files(app, list.data(), &size)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(bytes(list.begin(), list.end()), page1 + page2);
}

}  // namespace
}  // namespace zq5::skf

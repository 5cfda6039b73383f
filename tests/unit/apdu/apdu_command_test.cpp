// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <vector>

#include "apdu/apdu_command.h"
#include "apdu/builders.h"

namespace zq5::apdu {
namespace {

// Tests how a command object encodes itself, takes an answer apart and is cloned, and which
// headers the builders give. Two of the encoding tests go through encode_all, which calls encode
// twice: with a null buffer to learn the length, then into a buffer one byte larger, whose outcome
// it hands back. A refused command comes back as an empty vector, so the result code has to be
// read as well. No device is needed.
std::vector<std::uint8_t> encode_all(const apdu_command& command, int* result) {
  std::uint32_t length = 0;
  command.encode(nullptr, &length);
  std::vector<std::uint8_t> out(length + 1);  // never empty: a null buffer only asks the length
  length = static_cast<std::uint32_t>(out.size());
  *result = command.encode(out.data(), &length);
  out.resize(*result == APDU_OK ? length : 0);
  return out;
}

// One row: the command's inputs and what encode must make of them. A refused row's tail and
// encoded_length are not compared.
struct encode_case {
  const char* what;
  std::uint32_t case_code;
  std::size_t data_length;
  std::uint32_t le;
  int expected;
  std::vector<std::uint8_t> tail;  // expected bytes after CLA INS P1 P2 (data shown as its length)
  std::size_t encoded_length;
};

TEST(apdu_command, encodes_every_case_and_validates) {
  // encoded_length is the 4 header bytes plus length field, data and Le. Case 3E with 300 bytes
  // gives 4 + 3 + 300 = 307, with 300 written as 01 2C after a zero byte; case 4E with 3 bytes
  // gives 4 + 3 + 3 + 2 = 12. Short case 4 accepts Le 16 but leaves it out: 4 + 1 + 2 = 7.
  const encode_case cases[] = {
      {"case 1", CASE_1, 0, 0, APDU_OK, {}, 4},
      {"case 1 with Le", CASE_1, 0, 1, APDU_ERR_PARAM, {}, 0},
      {"case 1 with data", CASE_1, 1, 0, APDU_ERR_PARAM, {}, 0},
      {"case 2 Le 256 as 00", CASE_2, 0, 256, APDU_OK, {0x00}, 5},
      {"case 2 Le 257", CASE_2, 0, 257, APDU_ERR_PARAM, {}, 0},
      {"case 3 short 255", CASE_3, 255, 0, APDU_OK, {0xFF}, 260},
      {"case 3 short 256", CASE_3, 256, 0, APDU_ERR_PARAM, {}, 0},
      {"case 3 without data", CASE_3, 0, 0, APDU_ERR_PARAM, {}, 0},
      {"case 4 short carries no Le", CASE_4, 2, 16, APDU_OK, {0x02}, 7},
      {"case 2E Le 0", CASE_2E, 0, 0, APDU_OK, {0x00, 0x00, 0x00}, 7},
      {"case 2E Le 256", CASE_2E, 0, 256, APDU_OK, {0x00, 0x01, 0x00}, 7},
      {"case 2E Le 65537", CASE_2E, 0, 65537, APDU_ERR_PARAM, {}, 0},
      {"case 3E 300 bytes", CASE_3E, 300, 0, APDU_OK, {0x00, 0x01, 0x2C}, 307},
      {"case 3E with Le", CASE_3E, 4, 2, APDU_ERR_PARAM, {}, 0},
      {"case 4E Le 65536", CASE_4E, 3, 65536, APDU_OK, {0x00, 0x00, 0x03}, 12},
      {"case 4E without data", CASE_4E, 0, 10, APDU_ERR_PARAM, {}, 0},
      {"unknown case", 0x05, 0, 0, APDU_ERR_PARAM, {}, 0},
      {"extended without the bit", 0x22, 0, 0, APDU_ERR_PARAM, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apdu_command command(c.case_code, 0x80, 0xCA, 0x01, 0x02, "Test");
    std::vector<std::uint8_t> data(c.data_length, 0xAB);
    command.set_data(data.data(), static_cast<std::uint32_t>(data.size()));
    command.set_le(c.le);
    int result = 0;
    const auto bytes = encode_all(command, &result);
    EXPECT_EQ(result, c.expected);
    if (c.expected != APDU_OK) continue;
    // An ASSERT, as the iterators below step 4 bytes in and would run past the end of a shorter
    // result.
    ASSERT_EQ(bytes.size(), c.encoded_length);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)),
              (std::vector<std::uint8_t>{0x80, 0xCA, 0x01, 0x02}));
    ASSERT_GE(bytes.size(), 4 + c.tail.size());
    EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), bytes.begin() + 4));
  }
}

TEST(apdu_command, case_4e_puts_le_after_the_data) {
  apdu_command command(CASE_4E, 0x80, 0x26, 0, 0, "OpenApplication");
  const std::uint8_t name[] = {'A', 'P', 'P'};
  command.set_data(name, 3);
  // Le closes the APDU as the two bytes 00 0A, with no zero byte of its own in front.
  command.set_le(10);
  int result = 0;
  EXPECT_EQ(encode_all(command, &result),
            (std::vector<std::uint8_t>{0x80, 0x26, 0, 0, 0, 0, 3, 'A', 'P', 'P', 0x00, 0x0A}));
}

TEST(apdu_command, short_buffer_is_refused_untouched) {
  apdu_command command(CASE_3E, 0x80, 0x02, 0, 0, "SetLabel");
  const std::uint8_t label[] = {'x'};
  command.set_data(label, 1);
  std::uint8_t out[7];
  // The encoding needs 4 + 3 + 1 = 8 bytes and has no 0xEE in it, so a single stray write would
  // show.
  std::fill(std::begin(out), std::end(out), 0xEE);
  std::uint32_t length = 7;  // one short of 8
  EXPECT_EQ(command.encode(out, &length), APDU_ERR_BUFFER);
  EXPECT_TRUE(
      std::all_of(std::begin(out), std::end(out), [](std::uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(command.encode(out, nullptr), APDU_ERR_PARAM);
}

TEST(apdu_command, parses_answers_and_clones_without_le) {
  apdu_command command(CASE_2E, 0x80, 0x50, 0, 0, "GenRandom");
  const std::uint8_t only_sw[] = {0x90, 0x00};
  ASSERT_EQ(command.parse_response(only_sw, 2), APDU_OK);
  EXPECT_EQ(command.status_word(), 0x9000U);
  EXPECT_TRUE(command.response_data().empty());
  const std::uint8_t one[] = {0x90};
  EXPECT_EQ(command.parse_response(one, 1), APDU_ERR_FORMAT);
  // The last two bytes are the status word, high byte first, and what stands before them is the
  // data: 3 bytes and 63C2 here.
  const std::uint8_t answer[] = {1, 2, 3, 0x63, 0xC2};
  ASSERT_EQ(command.parse_response(answer, 5), APDU_OK);
  EXPECT_EQ(command.status_word(), 0x63C2U);
  EXPECT_EQ(command.response_data().size(), 3U);

  command.set_le(8);
  command.set_timeout(2000);
  command.set_chain();
  EXPECT_EQ(command.cla(), 0x90);
  const std::uint8_t piece[] = {9};
  // The clone keeps the name and the header, with the chain bit 0x10 that set_chain put on CLA; Le
  // and the time-out fall back to 0. Clearing the bit brings CLA from 0x90 back to 0x80.
  auto clone = apdu_command::clone_with_data(command, piece, 1);
  EXPECT_EQ(clone->cla(), 0x90);
  EXPECT_EQ(clone->le(), 0U);
  EXPECT_EQ(clone->timeout(), 0U);
  EXPECT_EQ(clone->name(), "GenRandom");
  clone->clear_chain();
  EXPECT_EQ(clone->cla(), 0x80);
}

TEST(apdu_command, builders_give_the_catalogue_headers) {
  struct row {
    command_ptr command;
    std::vector<std::uint8_t> header;
    std::uint32_t case_code;
    std::uint32_t le;
  };
  const std::uint8_t key[16] = {};
  // The first argument of read_oem_info is split over P1 and P2, high byte first: 0x0180 becomes
  // 01 80.
  row rows[] = {
      {device_commands().get_dev_info(), {0x80, 0x04, 0x00, 0x00}, CASE_2E, 0},
      {device_commands().get_short_dev_info(), {0x80, 0x04, 0x01, 0x00}, CASE_2E, 0},
      {device_commands().set_label("L"), {0x80, 0x02, 0x00, 0x00}, CASE_3E, 0},
      {device_commands().dev_auth(0, key), {0x80, 0x10, 0x00, 0x00}, CASE_3E, 0},
      {device_commands().change_dev_auth_key(key), {0xC0, 0x36, 0x00, 0x00}, CASE_3E, 0},
      {device_commands().gen_random(8), {0x80, 0x50, 0x00, 0x00}, CASE_2E, 8},
      {device_commands().gen_random(8, true), {0x80, 0x50, 0x01, 0x00}, CASE_2E, 8},
      {vendor_commands().get_fs_max_cap(), {0xC0, 0x02, 0x00, 0x00}, CASE_2E, 4},
      {vendor_commands().read_oem_info(0x0180, 128), {0xC0, 0x0A, 0x01, 0x80}, CASE_2E, 128},
      {cipher_commands().destroy_session_key(1, 2, 3), {0x80, 0xC4, 0x00, 0x00}, CASE_3E, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command->name());
    EXPECT_EQ((std::vector<std::uint8_t>{r.command->cla(), r.command->ins(), r.command->p1(),
                                         r.command->p2()}),
              r.header);
    EXPECT_EQ(r.command->case_value(), r.case_code);
    EXPECT_EQ(r.command->le(), r.le);
  }
  // The table row checks only the header; distinct bytes here show that the three values follow
  // one another as 16 bits each, high byte first.
  auto destroy = cipher_commands().destroy_session_key(0x0102, 0x0304, 0x0506);
  EXPECT_EQ(std::vector<std::uint8_t>(destroy->data().begin(), destroy->data().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace zq5::apdu

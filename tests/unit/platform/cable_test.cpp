// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cable/vcable.h"

namespace zq5::cable {
namespace {

using bytes = message_bytes;  // what the cable encodes into

// Builds a request that decode() accepts: data out carries exactly length bytes, data in carries
// none and only states how many it wants. Payload bytes count up and wrap, so byte 256 of a
// 300-byte request is 0 again.
scsi_request sample_request(direction dir, std::uint32_t length) {
  scsi_request request;
  request.sequence = 0x01020304;
  request.dir = dir;
  request.cdb_length = 12;
  const std::uint8_t cdb[12] = {0xfe, 0x01, 'Z', 'U', 'D', 'E', 'Z', 'E', 'Z', 'E', 'Z', 0x00};
  std::memcpy(request.cdb, cdb, 12);
  request.transfer_length = length;
  request.timeout_ms = 5000;
  if (dir == direction::out) {
    for (std::uint32_t i = 0; i < length; ++i) request.data.push_back(static_cast<std::uint8_t>(i));
  }
  return request;
}

TEST(platform_cable, request_round_trips) {
  // The lengths cover an empty transfer, one that needs more than a single length byte, a data in
  // request without payload, and the upper limit.
  const scsi_request cases[] = {
      sample_request(direction::out, 0),
      sample_request(direction::out, 300),
      sample_request(direction::in, 2051),
      sample_request(direction::out, k_max_transfer),
  };
  for (const scsi_request& original : cases) {
    const bytes wire = encode(original);
    // For the data in case this is the bare header, although its transfer_length is 2051.
    ASSERT_EQ(wire.size(), k_request_header + original.data.size());
    scsi_request decoded;
    ASSERT_TRUE(decode(wire, decoded));
    EXPECT_EQ(decoded.sequence, original.sequence);
    EXPECT_EQ(decoded.dir, original.dir);
    EXPECT_EQ(decoded.cdb_length, original.cdb_length);
    EXPECT_EQ(0, std::memcmp(decoded.cdb, original.cdb, sizeof decoded.cdb));
    EXPECT_EQ(decoded.transfer_length, original.transfer_length);
    EXPECT_EQ(decoded.timeout_ms, original.timeout_ms);
    EXPECT_EQ(decoded.data, original.data);
  }
}

// A round trip would pass with any byte order used on both sides, so this pins the bytes
// themselves. After the magic come kind 1, block length 12, direction 1 for in, and a zero. Then
// follow the sequence 0x01020304 as 04 03 02 01, the length 0x0803 as 03 08 00 00, and the time
// limit 5000 = 0x1388 as 88 13 00 00.
TEST(platform_cable, request_layout_is_little_endian) {
  const bytes wire = encode(sample_request(direction::in, 0x0803));
  const bytes header(wire.begin(), wire.begin() + 20);
  const bytes expected = {'Z',  'Q',  'C',  '1',  0x01, 12,   1,    0,    0x04, 0x03,
                          0x02, 0x01, 0x03, 0x08, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00};
  EXPECT_EQ(header, expected);
}

// Covers both valid forms of a reply: a payload as long as transferred, or a count with no payload
// at all.
TEST(platform_cable, reply_round_trips) {
  scsi_reply with_data;
  // A value near the top of the range shows that all 32 bits survive.
  with_data.sequence = 0xfffffffe;
  with_data.status = k_scsi_check_condition;
  with_data.data = {0x12, 0x00, 0x02, 0x90, 0x00};
  with_data.transferred = 5;
  scsi_reply data_out;  // a write: how much the token took, no payload
  data_out.sequence = 7;
  data_out.transferred = 515;
  for (const scsi_reply& original : {with_data, data_out}) {
    scsi_reply decoded;
    ASSERT_TRUE(decode(encode(original), decoded));
    EXPECT_EQ(decoded.sequence, original.sequence);
    EXPECT_EQ(decoded.status, original.status);
    EXPECT_EQ(decoded.transferred, original.transferred);
    EXPECT_EQ(decoded.data, original.data);
  }
}

// A valid message with one change applied.
struct malformed_case {
  const char* what;
  bool request;  // true: decode as a request, false: as a reply
  std::function<void(bytes&)> damage;
};

// Writes v with the low byte first, as the cable does. Offset 12 holds transfer_length in a
// request and transferred in a reply, so the same call damages either.
void put32(bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each case starts from a message that decodes and breaks it in one respect, so a refusal can be
// put down to that rule. The single-byte edits hit the magic at 0 to 3, the kind at 4, the block
// length at 5 and the direction at 6.
TEST(platform_cable, refuses_malformed_messages) {
  const malformed_case cases[] = {
      {"empty request", true, [](bytes& b) { b.clear(); }},
      {"request header cut short", true, [](bytes& b) { b.resize(31); }},
      {"request with wrong magic", true, [](bytes& b) { b[3] = '2'; }},
      {"reply kind read as request", true, [](bytes& b) { b[4] = k_kind_scsi_reply; }},
      {"command block length 0", true, [](bytes& b) { b[5] = 0; }},
      {"command block length 13", true, [](bytes& b) { b[5] = 13; }},
      {"direction 2", true, [](bytes& b) { b[6] = 2; }},
      {"data out shorter than its length", true, [](bytes& b) { b.pop_back(); }},
      {"data out longer than its length", true, [](bytes& b) { b.push_back(0); }},
      {"length beyond the largest transfer", true,
       [](bytes& b) {
         put32(b, 12, k_max_transfer + 1);
         // The payload grows along with the stated length, so the two agree and only the limit is
         // left to refuse the message.
         b.resize(k_request_header + k_max_transfer + 1);
       }},
      {"data in request carrying data", true,
       [](bytes& b) {
         b[6] = 1;  // now "in" with 16 bytes wanted, yet 16 bytes follow
       }},
      {"empty reply", false, [](bytes& b) { b.clear(); }},
      {"reply header cut short", false, [](bytes& b) { b.resize(15); }},
      {"reply with wrong magic", false, [](bytes& b) { b[0] = 'X'; }},
      {"request kind read as reply", false, [](bytes& b) { b[4] = k_kind_scsi_request; }},
      {"reply payload shorter than transferred", false, [](bytes& b) { b.pop_back(); }},
      {"reply payload longer than transferred", false, [](bytes& b) { b.push_back(0); }},
      {"reply transferred beyond the largest transfer", false,
       [](bytes& b) { put32(b, 12, k_max_transfer + 1); }},
  };
  // Data out with 16 bytes gives the cases a payload to shorten, lengthen or turn into a wrongly
  // filled data in request.
  scsi_request request = sample_request(direction::out, 16);
  scsi_reply reply;
  reply.sequence = 3;
  reply.data.assign(16, 0xab);
  reply.transferred = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Encoded anew for each case, so the damage does not add up.
    bytes wire = c.request ? encode(request) : encode(reply);
    c.damage(wire);
    if (c.request) {
      // The type of the output selects which decode() runs, and with it the expected kind.
      scsi_request out;
      EXPECT_FALSE(decode(wire, out));
    } else {
      scsi_reply out;
      EXPECT_FALSE(decode(wire, out));
    }
  }
}

// Values come from the token's description, and the text format gives each key its own line. A
// line break inside a value would start a new key, so format_info() turns it into a blank.
TEST(platform_cable, info_round_trips_and_line_breaks_cannot_forge_keys) {
  token_info info;
  info.channel = "scsi";
  info.vid = 0x5a51;
  info.pid = 0x0005;
  info.vendor = "ZELVAR";
  info.product = "Q5 Token";
  // Written unchanged, this would add a second channel line and could replace scsi with hid.
  info.serial = "Q5A0001\nchannel=hid";
  const std::string text = format_info(info);
  // Both numbers are written as four lower-case hex digits, so 5 becomes 0005.
  EXPECT_NE(text.find("vid=5a51\npid=0005\n"), std::string::npos);
  token_info parsed;
  ASSERT_TRUE(parse_info(text, parsed));
  EXPECT_EQ(parsed.channel, "scsi");
  EXPECT_EQ(parsed.vid, 0x5a51);
  EXPECT_EQ(parsed.pid, 0x0005);
  EXPECT_EQ(parsed.vendor, "ZELVAR");
  EXPECT_EQ(parsed.product, "Q5 Token");
  EXPECT_EQ(parsed.serial, "Q5A0001 channel=hid");
}

// A text needs a non-empty channel and valid vid and pid values; other keys may be missing and
// then read as empty. Numbers are bare hex within 16 bits, so 15a51 is too large. A 0x prefix,
// which strtoul() would take in base 16, is refused, as are a sign and a trailing blank.
TEST(platform_cable, parses_info_texts) {
  struct case_t {
    const char* what;
    const char* text;
    bool ok;
    std::uint16_t vid;
    std::uint16_t pid;
    const char* product;
  } cases[] = {
      {"complete", "channel=scsi\nvid=5a51\npid=0005\nvendor=ZELVAR\nproduct=Q5 Token\nserial=1\n",
       true, 0x5a51, 0x0005, "Q5 Token"},
      {"no final line break, upper-case hex", "channel=scsi\nvid=5A51\npid=FFFF", true, 0x5a51,
       0xffff, ""},
      {"unknown keys and stray lines ignored", "# token\nchannel=scsi\ncolour=red\nvid=1\npid=2\n",
       true, 1, 2, ""},
      {"value keeps its equals signs", "channel=scsi\nvid=1\npid=2\nproduct=a=b\n", true, 1, 2,
       "a=b"},
      {"empty", "", false, 0, 0, ""},
      {"no channel", "vid=5a51\npid=0005\n", false, 0, 0, ""},
      {"empty channel", "channel=\nvid=5a51\npid=0005\n", false, 0, 0, ""},
      {"no vid", "channel=scsi\npid=0005\n", false, 0, 0, ""},
      {"no pid", "channel=scsi\nvid=5a51\n", false, 0, 0, ""},
      {"vid too large", "channel=scsi\nvid=15a51\npid=0005\n", false, 0, 0, ""},
      {"vid not hex", "channel=scsi\nvid=5g51\npid=0005\n", false, 0, 0, ""},
      {"vid with 0x prefix", "channel=scsi\nvid=0x5a51\npid=0005\n", false, 0, 0, ""},
      {"vid negative", "channel=scsi\nvid=-1\npid=0005\n", false, 0, 0, ""},
      {"pid empty", "channel=scsi\nvid=5a51\npid=\n", false, 0, 0, ""},
      {"pid with trailing blank", "channel=scsi\nvid=5a51\npid=0005 \n", false, 0, 0, ""},
      {"later bad vid wins over earlier good one", "channel=scsi\nvid=5a51\npid=1\nvid=zz\n", false,
       0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    token_info info;
    // None of the refused texts has a vendor line, so this marker disappears only if parse_info()
    // resets or replaces its output before it finds the error.
    info.vendor = "untouched";
    const bool ok = parse_info(c.text, info);
    EXPECT_EQ(ok, c.ok);
    // The numbers and product in the refused rows are mere fillers and are not compared.
    if (ok) {
      EXPECT_EQ(info.vid, c.vid);
      EXPECT_EQ(info.pid, c.pid);
      EXPECT_EQ(info.product, c.product);
    } else {
      EXPECT_EQ(info.vendor, "untouched");  // a refused text leaves the output alone
    }
  }
}

}  // namespace
}  // namespace zq5::cable

// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/sg_request.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zq5::platform::sg {
namespace {

// The length settles the direction as much as the argument does: both rows with length 0 expect
// SG_DXFER_NONE and a null dxferp, although a real data pointer is passed in.
TEST(platform_sg_request, builds_header_for_each_direction_and_no_data) {
  // Eleven values are listed for twelve places, so the last byte is zero; the memcmp below covers
  // it too.
  const std::array<std::uint8_t, 12> cdb = {0xfe, 0x01, 'Z', 'U', 'D', 'E',
                                            'Z',  'E',  'Z', 'E', 'Z'};
  std::uint8_t data[64] = {};
  struct case_t {
    scsi_direction direction;
    std::uint32_t length;
    int expected_dxfer;
  } cases[] = {
      {scsi_direction::out, 64, SG_DXFER_TO_DEV},
      {scsi_direction::in, 64, SG_DXFER_FROM_DEV},
      {scsi_direction::out, 0, SG_DXFER_NONE},
      {scsi_direction::in, 0, SG_DXFER_NONE},
  };
  for (const auto& c : cases) {
    request_buffers buffers;
    sg_io_hdr_t header{};
    ASSERT_TRUE(build_sg_request(cdb, c.direction, data, c.length, 1500, buffers, header));
    EXPECT_EQ(header.interface_id, 'S');
    EXPECT_EQ(header.dxfer_direction, c.expected_dxfer);
    EXPECT_EQ(header.dxfer_len, c.length);
    EXPECT_EQ(header.dxferp, c.length == 0 ? nullptr : static_cast<void*>(data));
    EXPECT_EQ(header.cmd_len, 12);
    // The header points into the caller's request_buffers for the command and the sense bytes, so
    // that object must stay alive and in place for as long as the header is used.
    EXPECT_EQ(header.cmdp, buffers.cdb);
    EXPECT_EQ(0, std::memcmp(buffers.cdb, cdb.data(), 12));
    EXPECT_EQ(header.mx_sb_len, 32);
    EXPECT_EQ(header.sbp, buffers.sense);
    EXPECT_EQ(header.timeout, 1500u);
  }
}

// Sixteen bytes are still accepted, but only the first twelve, 1 to 12 here, reach buffers.cdb;
// the last four are dropped without an error.
TEST(platform_sg_request, command_blocks_travel_as_twelve_bytes) {
  std::vector<std::uint8_t> sixteen(16);
  for (std::size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<std::uint8_t>(i + 1);
  const std::array<std::uint8_t, 1> one = {0xf9};
  request_buffers buffers;
  sg_io_hdr_t header{};

  // A null data pointer is fine as long as the length is 0; with a length of 4 the same pointer is
  // refused in the next test.
  ASSERT_TRUE(build_sg_request(sixteen, scsi_direction::out, nullptr, 0, 10, buffers, header));
  EXPECT_EQ(header.cmd_len, 12);
  EXPECT_EQ(0, std::memcmp(buffers.cdb, sixteen.data(), 12));

  // A short block is padded with zeros, not with what the buffers held before.
  ASSERT_TRUE(build_sg_request(one, scsi_direction::in, nullptr, 0, 10, buffers, header));
  // The buffers are reused on purpose: after the call above they hold 1 to 12, so missing padding
  // would show as 2, 3, 4 and so on after 0xf9.
  const std::uint8_t padded[12] = {0xf9};
  EXPECT_EQ(0, std::memcmp(buffers.cdb, padded, 12));
}

// Seventeen bytes is one more than the longest block accepted above. The third call has a good
// block but promises 4 bytes of data at a null pointer.
TEST(platform_sg_request, refuses_requests_that_cannot_be_issued) {
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> seventeen(17, 0x12);
  const std::vector<std::uint8_t> good(12, 0x12);
  std::uint8_t data[4];
  request_buffers buffers;
  sg_io_hdr_t header{};
  EXPECT_FALSE(build_sg_request(empty, scsi_direction::in, data, 4, 10, buffers, header));
  EXPECT_FALSE(build_sg_request(seventeen, scsi_direction::in, data, 4, 10, buffers, header));
  EXPECT_FALSE(build_sg_request(good, scsi_direction::in, nullptr, 4, 10, buffers, header));
}

TEST(platform_sg_request, decodes_results) {
  struct case_t {
    const char* what;
    int dxfer;
    std::uint32_t length;
    std::uint8_t status;
    std::uint16_t host;
    // The host and driver fields can overrule the status: with status 0x02, driver values 0x08 and
    // 0x18 still count as completed, while 0x07 makes the request failed.
    std::uint16_t driver;
    // Bytes left over: the short read moves 2051 - 2000 = 51. A value outside 0 to length, such as
    // 17 or -4 for 16 bytes, must give 0 and not wrap around.
    int resid;
    scsi_outcome::kind_t kind;
    std::uint8_t scsi_status;
    std::uint32_t transferred;
  } cases[] = {
      {"all moved", SG_DXFER_FROM_DEV, 128, 0x00, 0x00, 0x00, 0, scsi_outcome::completed, 0, 128},
      {"short read", SG_DXFER_FROM_DEV, 2051, 0x00, 0x00, 0x00, 2000, scsi_outcome::completed, 0,
       51},
      {"write", SG_DXFER_TO_DEV, 512, 0x00, 0x00, 0x00, 0, scsi_outcome::completed, 0, 512},
      {"no data phase", SG_DXFER_NONE, 0, 0x00, 0x00, 0x00, 0, scsi_outcome::completed, 0, 0},
      {"check condition with sense", SG_DXFER_FROM_DEV, 64, 0x02, 0x00, 0x08, 64,
       scsi_outcome::completed, 0x02, 0},
      {"busy status", SG_DXFER_TO_DEV, 8, 0x08, 0x00, 0x00, 8, scsi_outcome::completed, 0x08, 0},
      {"sense with retry suggestion", SG_DXFER_FROM_DEV, 16, 0x02, 0x00, 0x18, 0,
       scsi_outcome::completed, 0x02, 16},
      {"resid beyond length", SG_DXFER_FROM_DEV, 16, 0x00, 0x00, 0x00, 17, scsi_outcome::completed,
       0, 0},
      {"negative resid", SG_DXFER_FROM_DEV, 16, 0x00, 0x00, 0x00, -4, scsi_outcome::completed, 0,
       0},
      {"host time-out", SG_DXFER_FROM_DEV, 16, 0x00, 0x03, 0x00, 16, scsi_outcome::timed_out, 0, 0},
      {"driver time-out", SG_DXFER_TO_DEV, 16, 0x00, 0x00, 0x06, 16, scsi_outcome::timed_out, 0, 0},
      {"no connect", SG_DXFER_FROM_DEV, 16, 0x00, 0x01, 0x00, 0, scsi_outcome::failed, 0, 0},
      {"bad target", SG_DXFER_FROM_DEV, 16, 0x00, 0x04, 0x00, 0, scsi_outcome::failed, 0, 0},
      {"aborted", SG_DXFER_FROM_DEV, 16, 0x00, 0x05, 0x00, 0, scsi_outcome::failed, 0, 0},
      {"bus reset", SG_DXFER_FROM_DEV, 16, 0x00, 0x08, 0x00, 0, scsi_outcome::failed, 0, 0},
      {"driver error", SG_DXFER_FROM_DEV, 16, 0x00, 0x00, 0x04, 0, scsi_outcome::failed, 0, 0},
      {"driver hard error with sense", SG_DXFER_FROM_DEV, 16, 0x02, 0x00, 0x07, 0,
       scsi_outcome::failed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh zeroed header for each row, so nothing carries over from the row before.
    sg_io_hdr_t header{};
    header.dxfer_direction = c.dxfer;
    header.dxfer_len = c.length;
    header.status = c.status;
    header.host_status = c.host;
    header.driver_status = c.driver;
    header.resid = c.resid;
    const scsi_outcome outcome = decode_sg_result(header, c.length);
    EXPECT_EQ(outcome.kind, c.kind);
    // For time-outs and failures only the kind is promised; the zeros in the last two columns of
    // those rows are not compared.
    if (c.kind == scsi_outcome::completed) {
      EXPECT_EQ(outcome.scsi_status, c.scsi_status);
      EXPECT_EQ(outcome.transferred, c.transferred);
    }
  }
}

}  // namespace
}  // namespace zq5::platform::sg

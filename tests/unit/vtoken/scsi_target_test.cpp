// SPDX-License-Identifier: Apache-2.0
#include "core/scsi_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "test_util.h"

namespace zq5::vtoken {
namespace {

using test::bytes;
using test::case2e;
using test::case3e;

constexpr std::uint8_t k_apdu_out[12] = {0xFE, 0x01, 'Z', 'U', 'D', 'E',
                                         'Z',  'E',  'Z', 'E', 'Z', 0};
constexpr std::uint8_t k_answer_in[12] = {0xFE, 0x02, 'Z', 'U', 'D', 'E',
                                          'Z',  'E',  'Z', 'E', 'Z', 0};

cable::scsi_request request(std::initializer_list<std::uint8_t> cdb, cable::direction dir,
                            std::uint32_t transfer_length = 0, bytes data = {}) {
  cable::scsi_request r;
  r.dir = dir;
  r.cdb_length = 12;
  std::copy(cdb.begin(), cdb.end(), r.cdb);
  r.transfer_length =
      dir == cable::direction::out ? static_cast<std::uint32_t>(data.size()) : transfer_length;
  r.data = std::move(data);
  return r;
}

cable::scsi_request from_block(const std::uint8_t (&cdb)[12], cable::direction dir,
                               std::uint32_t transfer_length, bytes data = {}) {
  cable::scsi_request r = request({}, dir, transfer_length, std::move(data));
  std::memcpy(r.cdb, cdb, 12);
  return r;
}

bytes frame(const bytes& payload) {
  // Sized up front: optimised GCC 12 builds report a bogus -Warray-bounds on insert() after a
  // short initializer list.
  bytes f(3 + payload.size());
  f[0] = 0x12;
  f[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  f[2] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 3);
  return f;
}

class vtoken_scsi_target : public ::testing::Test {
 protected:
  cable::scsi_reply send_apdu(const bytes& apdu) {
    return target_.handle(from_block(k_apdu_out, cable::direction::out, 0, frame(apdu)));
  }
  cable::scsi_reply read_answer(std::uint32_t length = 2051) {
    return target_.handle(from_block(k_answer_in, cable::direction::in, length));
  }

  target_config config_;
  scsi_target target_{config_};
};

TEST_F(vtoken_scsi_target, inquiry_presents_a_removable_cd_rom) {
  cable::scsi_request r = request({0x12, 0x00, 0x00, 0x00, 0x80}, cable::direction::in, 128);
  r.sequence = 77;
  const cable::scsi_reply reply = target_.handle(r);
  EXPECT_EQ(reply.sequence, 77u);
  ASSERT_EQ(reply.status, cable::k_scsi_good);
  ASSERT_EQ(reply.data.size(), 36u);
  EXPECT_EQ(reply.transferred, 36u);
  EXPECT_EQ(reply.data[0], 0x05);
  EXPECT_EQ(reply.data[1], 0x80);
  EXPECT_EQ(reply.data[4], 31);
  EXPECT_EQ(std::string(reply.data.begin() + 8, reply.data.begin() + 16), "ZELVAR  ");
  EXPECT_EQ(std::string(reply.data.begin() + 16, reply.data.begin() + 32), "Q5 Token        ");
}

TEST_F(vtoken_scsi_target, inquiry_is_cut_to_the_allocation_and_transfer_length) {
  EXPECT_EQ(target_.handle(request({0x12, 0, 0, 0, 5}, cable::direction::in, 128)).data.size(), 5u);
  EXPECT_EQ(target_.handle(request({0x12, 0, 0, 0, 0x80}, cable::direction::in, 8)).data.size(),
            8u);
  EXPECT_EQ(target_.handle(request({0x12, 0x01, 0x80, 0, 0xFF}, cable::direction::in, 255)).status,
            cable::k_scsi_check_condition);  // no vital product data pages
}

TEST_F(vtoken_scsi_target, framed_command_and_answer) {
  const bytes apdu = case2e(0x80, 0x04, 0x00, 0x00, 0);
  cable::scsi_reply out = send_apdu(apdu);
  ASSERT_EQ(out.status, cable::k_scsi_good);
  EXPECT_EQ(out.transferred, apdu.size() + 3);
  EXPECT_TRUE(out.data.empty());

  const cable::scsi_reply in = read_answer(2051);
  ASSERT_EQ(in.status, cable::k_scsi_good);
  ASSERT_EQ(in.data.size(), 3u + 288 + 2);
  EXPECT_EQ(in.transferred, in.data.size());
  EXPECT_EQ(in.data[0], 0x12);
  EXPECT_EQ(in.data[1], 0x01);  // 290 = 0x0122
  EXPECT_EQ(in.data[2], 0x22);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&in.data[3 + 164])), "Q5V00000001");
  EXPECT_EQ(in.data[in.data.size() - 2], 0x90);
  EXPECT_EQ(in.data.back(), 0x00);

  // The answer can be read again, and a short read gets its first bytes.
  EXPECT_EQ(read_answer(2051).data, in.data);
  const cable::scsi_reply cut = read_answer(10);
  EXPECT_EQ(cut.transferred, 10u);
  EXPECT_EQ(cut.data, bytes(in.data.begin(), in.data.begin() + 10));
}

TEST_F(vtoken_scsi_target, bad_apdu_in_a_good_frame_is_answered_by_the_card) {
  ASSERT_EQ(send_apdu({0x80, 0x04}).status, cable::k_scsi_good);
  EXPECT_EQ(read_answer().data, (bytes{0x12, 0x00, 0x02, 0x67, 0x00}));
}

TEST_F(vtoken_scsi_target, malformed_frames_get_check_condition_and_leave_no_answer) {
  const bytes apdu = case2e(0xC0, 0x02, 0x00, 0x00, 4);
  struct frame_case {
    const char* name;
    bytes data;
  };
  bytes wrong_tag = frame(apdu);
  wrong_tag[0] = 0x13;
  bytes long_length = frame(apdu);
  long_length[2] += 1;
  bytes short_length = frame(apdu);
  short_length[2] -= 1;
  const frame_case cases[] = {
      {"no data", {}},
      {"header cut", {0x12, 0x00}},
      {"wrong tag", wrong_tag},
      {"length beyond the data", long_length},
      {"length short of the data", short_length},
  };
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send_apdu(apdu).status, cable::k_scsi_good);
    EXPECT_EQ(target_.handle(from_block(k_apdu_out, cable::direction::out, 0, c.data)).status,
              cable::k_scsi_check_condition);
    EXPECT_EQ(read_answer().status, cable::k_scsi_check_condition);
    EXPECT_FALSE(target_.has_answer());
  }
}

TEST_F(vtoken_scsi_target, answer_before_any_command_is_refused) {
  EXPECT_EQ(read_answer().status, cable::k_scsi_check_condition);
}

TEST_F(vtoken_scsi_target, unknown_or_misdirected_blocks_get_check_condition) {
  std::uint8_t wrong_signature[12];
  std::memcpy(wrong_signature, k_apdu_out, 12);
  wrong_signature[5] = 'X';
  std::uint8_t fe03[12];
  std::memcpy(fe03, k_apdu_out, 12);
  fe03[1] = 0x03;
  const cable::scsi_request cases[] = {
      request({0x00}, cable::direction::in, 0),                             // TEST UNIT READY
      request({0x28, 0, 0, 0, 0, 0, 0, 0, 1}, cable::direction::in, 2048),  // READ(10)
      from_block(wrong_signature, cable::direction::out, 0, frame({0x80, 0x04, 0, 0})),
      from_block(fe03, cable::direction::in, 64),
      from_block(k_apdu_out, cable::direction::in, 64),
      from_block(k_answer_in, cable::direction::out, 0, {}),
      request({0xF9}, cable::direction::out, 0),
      request({0xFB, 0x01}, cable::direction::out, 0, {0x01}),
      request({0x12, 0, 0, 0, 0x80}, cable::direction::out, 0),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const cable::scsi_reply reply = target_.handle(cases[i]);
    EXPECT_EQ(reply.status, cable::k_scsi_check_condition);
    EXPECT_TRUE(reply.data.empty());
  }
}

TEST_F(vtoken_scsi_target, max_transfer_is_low_byte_first) {
  const cable::scsi_reply reply = target_.handle(request({0xF9}, cable::direction::in, 4));
  ASSERT_EQ(reply.status, cable::k_scsi_good);
  EXPECT_EQ(reply.data, (bytes{0x00, 0x80, 0x00, 0x00}));
  EXPECT_EQ(target_.handle(request({0xF9}, cable::direction::in, 2)).data, (bytes{0x00, 0x80}));
}

TEST_F(vtoken_scsi_target, mode_byte_is_kept) {
  const cable::scsi_reply reply = target_.handle(request({0xFB, 0x07}, cable::direction::out, 0));
  EXPECT_EQ(reply.status, cable::k_scsi_good);
  EXPECT_EQ(target_.mode(), 0x07);
}

TEST_F(vtoken_scsi_target, observer_sees_every_command_and_answer) {
  bytes seen_apdu;
  bytes seen_answer;
  target_.set_apdu_observer([&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    seen_apdu.assign(a.begin(), a.end());
    seen_answer.assign(b.begin(), b.end());
  });
  const bytes apdu = case3e(0x80, 0x02, 0x00, 0x00, test::text("obs"));
  send_apdu(apdu);
  EXPECT_EQ(seen_apdu, apdu);
  EXPECT_EQ(seen_answer, (bytes{0x90, 0x00}));
}

TEST_F(vtoken_scsi_target, random_requests_never_break_the_target) {
  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  const std::uint8_t interesting[] = {0x12, 0xFE, 0xF9, 0xFB, 0x00, 0x28};
  for (int i = 0; i < 20000; ++i) {
    cable::scsi_request r;
    r.sequence = static_cast<std::uint32_t>(rng());
    r.dir = (rng() & 1) != 0 ? cable::direction::in : cable::direction::out;
    r.cdb_length = static_cast<std::uint8_t>(1 + rng() % 12);
    if ((rng() & 3) != 0) {
      std::memcpy(r.cdb, (rng() & 1) != 0 ? k_apdu_out : k_answer_in, 12);
      r.cdb[0] = (rng() % 8) == 0 ? interesting[rng() % std::size(interesting)] : r.cdb[0];
    } else {
      for (std::uint8_t& b : r.cdb) b = byte();
    }
    if (r.dir == cable::direction::out) {
      bytes payload(rng() % 40);
      for (std::uint8_t& b : payload) b = byte();
      // Mostly well-framed, with random APDU headers of the known classes.
      if ((rng() & 3) != 0 && payload.size() >= 4) {
        const std::uint8_t classes[] = {0x80, 0xC0, 0x84, 0x90, 0xD0};
        payload[0] = classes[rng() % std::size(classes)];
        payload = frame(payload);
      }
      r.data = std::move(payload);
      r.transfer_length = static_cast<std::uint32_t>(r.data.size());
    } else {
      r.transfer_length = rng() % 4096;
    }
    const cable::scsi_reply reply = target_.handle(r);
    ASSERT_EQ(reply.sequence, r.sequence);
    if (r.dir == cable::direction::in) {
      ASSERT_EQ(reply.data.size(), reply.transferred);
      ASSERT_LE(reply.transferred, r.transfer_length);
    } else {
      ASSERT_TRUE(reply.data.empty());
      ASSERT_LE(reply.transferred, r.data.size());
    }
    // Every reply must survive the host's decoder.
    cable::scsi_reply decoded;
    ASSERT_TRUE(cable::decode(cable::encode(reply), decoded));
    ASSERT_TRUE(reply.status == cable::k_scsi_good ||
                reply.status == cable::k_scsi_check_condition);
  }
}

}  // namespace
}  // namespace zq5::vtoken

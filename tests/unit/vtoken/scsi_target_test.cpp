// SPDX-License-Identifier: Apache-2.0
#include "core/scsi_target.h"

#include <gtest/gtest.h>
#include <zelvar_q5/skf_types.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "test_util.h"

namespace zq5::vtoken {
namespace {

using test::bytes;
using test::case2e;
using test::case3e;
using test::pattern;

// Drives the SCSI target in-process, without a socket: tests build a request, pass it to handle
// and check the status, data and byte count of the reply. Command APDUs travel in a tagged,
// length-prefixed frame on one request, and their answer waits in the target for a later read.
// Bulk cipher data takes a similar two-step path, but needs an armed key and cipher mode switched
// on first, and its result can be read once. The fixture's single target carries this state from
// one request to the next, so the order of calls matters within a test.
constexpr std::uint8_t k_apdu_out[12] = {0xFE, 0x01, 'Z', 'U', 'D', 'E',
                                         'Z',  'E',  'Z', 'E', 'Z', 0};
constexpr std::uint8_t k_answer_in[12] = {0xFE, 0x02, 'Z', 'U', 'D', 'E',
                                          'Z',  'E',  'Z', 'E', 'Z', 0};

// For data out the transfer length is taken from the data and the argument is ignored, so the two
// cannot disagree. For data in the argument is used.
cable::scsi_request request(std::initializer_list<std::uint8_t> cdb, cable::direction dir,
                            std::uint32_t transfer_length = 0, bytes data = {}) {
  cable::scsi_request r;
  r.dir = dir;
  r.cdb_length = 12;
  std::copy(cdb.begin(), cdb.end(), r.cdb);
  r.transfer_length =
      dir == cable::direction::out ? static_cast<std::uint32_t>(data.size()) : transfer_length;
  r.data.assign(data.begin(), data.end());
  return r;
}

// The bytes of a cable message's data, to compare with plain byte vectors.
bytes plain_bytes(const cable::message_bytes& data) {
  return {data.begin(), data.end()};
}

// The array reference accepts exactly 12 bytes, so a block of another size does not compile.
cable::scsi_request from_block(const std::uint8_t (&cdb)[12], cable::direction dir,
                               std::uint32_t transfer_length, bytes data = {}) {
  cable::scsi_request r = request({}, dir, transfer_length, std::move(data));
  std::memcpy(r.cdb, cdb, 12);
  return r;
}

// The length is two bytes, high byte first, and counts the payload without the header: 290 bytes
// give 0x12, 0x01, 0x22. A payload above 65535 bytes would lose its upper length bits.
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
  // The default of 2051 leaves room for the longest answer read in these tests, 293 bytes, so an
  // answer is cut only when a test asks for less.
  cable::scsi_reply read_answer(std::uint32_t length = 2051) {
    return target_.handle(from_block(k_answer_in, cable::direction::in, length));
  }

  // Declared before the target because members are initialised in declaration order and the target
  // is built from it.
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
  // The top bit of byte 1 marks the medium as removable.
  EXPECT_EQ(reply.data[1], 0x80);
  // The additional length counts the bytes behind byte 4: 36 - 5 = 31.
  EXPECT_EQ(reply.data[4], 31);
  // The INQUIRY text fields have fixed widths of 8 and 16 bytes and are padded with spaces, not
  // ended by a null.
  EXPECT_EQ(std::string(reply.data.begin() + 8, reply.data.begin() + 16), "ZELVAR  ");
  EXPECT_EQ(std::string(reply.data.begin() + 16, reply.data.begin() + 32), "Q5 Token        ");
}

TEST_F(vtoken_scsi_target, inquiry_is_cut_to_the_allocation_and_transfer_length) {
  // The smaller of the two limits wins. Here the allocation length 5 beats the transfer length
  // 128; in the next check 8 beats 0x80. Both are below the full 36 bytes.
  EXPECT_EQ(target_.handle(request({0x12, 0, 0, 0, 5}, cable::direction::in, 128)).data.size(), 5u);
  EXPECT_EQ(target_.handle(request({0x12, 0, 0, 0, 0x80}, cable::direction::in, 8)).data.size(),
            8u);
  // Bit 0 of byte 1 asks for a vital product data page, here page 0x80, instead of the standard
  // data.
  EXPECT_EQ(target_.handle(request({0x12, 0x01, 0x80, 0, 0xFF}, cable::direction::in, 255)).status,
            cable::k_scsi_check_condition);  // no vital product data pages
}

TEST_F(vtoken_scsi_target, framed_command_and_answer) {
  const bytes apdu = case2e(0x80, 0x04, 0x00, 0x00, 0);
  cable::scsi_reply out = send_apdu(apdu);
  ASSERT_EQ(out.status, cable::k_scsi_good);
  // The count of bytes taken includes the 3-byte frame header.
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
  EXPECT_EQ(plain_bytes(read_answer(2051).data), plain_bytes(in.data));
  const cable::scsi_reply cut = read_answer(10);
  // The cut applies to the framed answer, so these 10 bytes are the 3-byte header and 7 bytes of
  // data, and the header still announces all 290.
  EXPECT_EQ(cut.transferred, 10u);
  EXPECT_EQ(plain_bytes(cut.data), bytes(in.data.begin(), in.data.begin() + 10));
}

TEST_F(vtoken_scsi_target, bad_apdu_in_a_good_frame_is_answered_by_the_card) {
  // Two bytes are too short for an APDU header, but the frame around them is correct. The
  // transport therefore reports good, and the error 6700 arrives as an ordinary answer.
  ASSERT_EQ(send_apdu({0x80, 0x04}).status, cable::k_scsi_good);
  EXPECT_EQ(plain_bytes(read_answer().data), (bytes{0x12, 0x00, 0x02, 0x67, 0x00}));
}

TEST_F(vtoken_scsi_target, malformed_frames_get_check_condition_and_leave_no_answer) {
  const bytes apdu = case2e(0xC0, 0x02, 0x00, 0x00, 4);
  struct frame_case {
    const char* name;
    bytes data;
  };
  // Each variant changes one byte of a correct frame, so a refusal can only come from that byte.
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
    // A good command first leaves an answer behind. Without it, the checks below would pass even
    // if a malformed frame left an older answer readable.
    ASSERT_EQ(send_apdu(apdu).status, cable::k_scsi_good);
    EXPECT_EQ(target_.handle(from_block(k_apdu_out, cable::direction::out, 0, c.data)).status,
              cable::k_scsi_check_condition);
    // A stale answer here would be taken by the host for the reply to its refused command.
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
  // One letter of the signature differs while the opcode and function byte stay right, so the
  // target has to compare the signature too.
  wrong_signature[5] = 'X';
  std::uint8_t fe03[12];
  std::memcpy(fe03, k_apdu_out, 12);
  fe03[1] = 0x03;
  // Besides unknown opcodes, the list has valid blocks sent in the wrong direction, and a mode
  // switch that carries a data byte although it takes none.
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
    // A refused block returns no data, even where the request left room for some.
    EXPECT_TRUE(reply.data.empty());
  }
}

TEST_F(vtoken_scsi_target, max_transfer_is_low_byte_first) {
  const cable::scsi_reply reply = target_.handle(request({0xF9}, cable::direction::in, 4));
  ASSERT_EQ(reply.status, cable::k_scsi_good);
  // Read from the low byte, 00 80 00 00 is 0x00008000 = 32768, the limit that the bulk refusal
  // test exceeds by one sector.
  EXPECT_EQ(plain_bytes(reply.data), (bytes{0x00, 0x80, 0x00, 0x00}));
  // A short read gets the first bytes of the value, which are its low ones.
  EXPECT_EQ(plain_bytes(target_.handle(request({0xF9}, cable::direction::in, 2)).data),
            (bytes{0x00, 0x80}));
}

TEST_F(vtoken_scsi_target, mode_byte_switches_cipher_mode) {
  EXPECT_EQ(target_.mode(), k_cipher_mode_off);
  // The mode travels in byte 1 of the block itself, so the request has no data phase.
  EXPECT_EQ(target_.handle(request({0xFB, 0x01}, cable::direction::out, 0)).status,
            cable::k_scsi_good);
  EXPECT_EQ(target_.mode(), k_cipher_mode_on);
  // Only off and on exist; another byte is refused and changes nothing.
  EXPECT_EQ(target_.handle(request({0xFB, 0x07}, cable::direction::out, 0)).status,
            cable::k_scsi_check_condition);
  EXPECT_EQ(target_.mode(), k_cipher_mode_on);
  EXPECT_EQ(target_.handle(request({0xFB, 0x00}, cable::direction::out, 0)).status,
            cable::k_scsi_good);
  EXPECT_EQ(target_.mode(), k_cipher_mode_off);
}

// The algorithm goes into bytes 3 to 6 and the length into bytes 7 and 8, both low byte first: 528
// = 0x0210 becomes 0x10, 0x02. The length says how many bytes to process and is independent of how
// many the sectors hold, which lets tests make the two disagree.
cable::scsi_request bulk_out(std::uint8_t direction, std::uint32_t algorithm, std::uint16_t length,
                             bytes sectors) {
  return request(
      {0xFF, 0x01, direction, static_cast<std::uint8_t>(algorithm),
       static_cast<std::uint8_t>(algorithm >> 8), static_cast<std::uint8_t>(algorithm >> 16),
       static_cast<std::uint8_t>(algorithm >> 24), static_cast<std::uint8_t>(length),
       static_cast<std::uint8_t>(length >> 8)},
      cable::direction::out, 0, std::move(sectors));
}

// The block carries no length of its own; the amount wanted is only in the transfer length.
cable::scsi_request bulk_in(std::uint32_t length) {
  return request({0xFF, 0x02}, cable::direction::in, length);
}

// The data at the start of whole sectors whose rest is filled with `filler`.
bytes sectors_of(const bytes& data, std::uint8_t filler = 0) {
  // Rounds up to whole sectors with integer division: with 512-byte sectors, 48 bytes give 512,
  // 1040 give 1536, and a size that is already a multiple stays as it is.
  bytes out((data.size() + k_sector_size - 1) / k_sector_size * k_sector_size, filler);
  std::copy(data.begin(), data.end(), out.begin());
  return out;
}

// Adds a target that is ready for bulk transfers. Tests that need another algorithm or a fresh
// chain arm it again themselves.
class vtoken_scsi_bulk : public vtoken_scsi_target {
 protected:
  void SetUp() override {
    // The key is armed directly on the card's bulk state instead of through APDUs, so these tests
    // depend only on the transfer path. A bulk command needs this and the mode switch below.
    ASSERT_TRUE(target_.os().bulk().arm(SGD_SM4_ECB, key_, {}));
    ASSERT_EQ(target_.handle(request({0xFB, k_cipher_mode_on}, cable::direction::out)).status,
              cable::k_scsi_good);
  }

  // One bulk data out and data in; the first data.size() bytes of the answer.
  bytes transfer(std::uint8_t direction, std::uint32_t algorithm, const bytes& data) {
    // The length field has 16 bits, so data passed to this helper must stay below 65536 bytes.
    const cable::scsi_reply out = target_.handle(
        bulk_out(direction, algorithm, static_cast<std::uint16_t>(data.size()), sectors_of(data)));
    EXPECT_EQ(out.status, cable::k_scsi_good);
    const std::size_t rounded = sectors_of(data).size();
    EXPECT_EQ(out.transferred, rounded);
    const cable::scsi_reply in = target_.handle(bulk_in(static_cast<std::uint32_t>(rounded)));
    EXPECT_EQ(in.status, cable::k_scsi_good);
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded by
    // hand. The early return keeps the slice below from running past a short reply.
    if (in.data.size() != rounded) {
      ADD_FAILURE() << "data in of " << in.data.size() << " bytes";
      return {};
    }
    return bytes(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(data.size()));
  }

  const bytes key_ = pattern(16, 0x5A);
  const bytes iv_ = pattern(16, 0xC3);
};

TEST_F(vtoken_scsi_bulk, encrypts_the_first_n_bytes_and_zero_fills_the_sectors) {
  const bytes plain = pattern(48, 0x01);
  const cable::scsi_reply out =
      target_.handle(bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 48, sectors_of(plain, 0xEE)));
  ASSERT_EQ(out.status, cable::k_scsi_good);
  EXPECT_EQ(out.transferred, 512u);
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(target_.has_bulk_result());

  const cable::scsi_reply in = target_.handle(bulk_in(512));
  ASSERT_EQ(in.status, cable::k_scsi_good);
  ASSERT_EQ(in.data.size(), 512u);
  EXPECT_EQ(in.transferred, 512u);
  EXPECT_EQ(bytes(in.data.begin(), in.data.begin() + 48),
            test::reference_cipher("SM4-ECB", true, key_, {}, plain));
  // The remaining 464 bytes have to be zero: neither the filler nor its encryption may come back.
  EXPECT_EQ(bytes(in.data.begin() + 48, in.data.end()), bytes(512 - 48, 0));

  // The result is read once.
  EXPECT_FALSE(target_.has_bulk_result());
  // With the result consumed, a repeated read is refused, unlike the answer to an APDU, which can
  // be read again.
  EXPECT_EQ(target_.handle(bulk_in(512)).status, cable::k_scsi_check_condition);
}

TEST_F(vtoken_scsi_bulk, ecb_decrypts_what_openssl_encrypted) {
  const bytes plain = pattern(1024, 0x02);
  // The ciphertext comes from a separate implementation, so an error that the target makes in both
  // directions would still show.
  const bytes cipher = test::reference_cipher("SM4-ECB", true, key_, {}, plain);
  EXPECT_EQ(transfer(k_bulk_decrypt, SGD_SM4_ECB, cipher), plain);
}

TEST_F(vtoken_scsi_bulk, cbc_chain_runs_on_from_one_transfer_to_the_next) {
  // Arming again replaces the ECB setup from SetUp with CBC and its initial vector.
  ASSERT_TRUE(target_.os().bulk().arm(SGD_SM4_CBC, key_, iv_));
  const bytes plain = pattern(64 + 1040, 0x03);
  // The reference encrypts all 1104 bytes in one pass, so the two transfers match it only if the
  // second continues from the last block of the first.
  const bytes expected = test::reference_cipher("SM4-CBC", true, key_, iv_, plain);

  bytes cipher = transfer(k_bulk_encrypt, SGD_SM4_CBC, bytes(plain.begin(), plain.begin() + 64));
  // 1040 bytes travel in three sectors, 1536 bytes. Like the padding after the first 64 bytes, the
  // filler must stay out of the chain.
  const bytes rest = transfer(k_bulk_encrypt, SGD_SM4_CBC, bytes(plain.begin() + 64, plain.end()));
  cipher.insert(cipher.end(), rest.begin(), rest.end());
  EXPECT_EQ(cipher, expected);

  // A new Init restarts the chain; decryption split elsewhere.
  ASSERT_TRUE(target_.os().bulk().arm(SGD_SM4_CBC, key_, iv_));
  // The split at 592 bytes, 37 blocks, lies at a different place from the encryption's. The
  // remaining 512 bytes fill exactly one sector.
  bytes back =
      transfer(k_bulk_decrypt, SGD_SM4_CBC, bytes(expected.begin(), expected.begin() + 592));
  const bytes tail =
      transfer(k_bulk_decrypt, SGD_SM4_CBC, bytes(expected.begin() + 592, expected.end()));
  back.insert(back.end(), tail.begin(), tail.end());
  EXPECT_EQ(back, plain);
}

TEST_F(vtoken_scsi_bulk, data_in_is_cut_to_the_request_and_to_the_sectors_sent) {
  const bytes plain = pattern(1024, 0x04);
  const bytes cipher = test::reference_cipher("SM4-ECB", true, key_, {}, plain);
  ASSERT_EQ(target_.handle(bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 1024, plain)).status,
            cable::k_scsi_good);
  // Asking for 256 of the 1024 result bytes is not an error; the first 256 are returned.
  const cable::scsi_reply shorter = target_.handle(bulk_in(256));
  ASSERT_EQ(shorter.status, cable::k_scsi_good);
  EXPECT_EQ(plain_bytes(shorter.data), bytes(cipher.begin(), cipher.begin() + 256));

  // A result is good for one read, so the longer request needs a new data out.
  ASSERT_EQ(target_.handle(bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 1024, plain)).status,
            cable::k_scsi_good);
  const cable::scsi_reply longer = target_.handle(bulk_in(4096));
  // Asking for 4096 bytes when 1024 were sent gives 1024, without padding up to the request.
  ASSERT_EQ(longer.status, cable::k_scsi_good);
  EXPECT_EQ(plain_bytes(longer.data), cipher);
}

TEST_F(vtoken_scsi_bulk, transfer_up_to_the_configured_maximum) {
  target_config config;
  config.max_transfer = 1024;
  scsi_target small(config);
  ASSERT_TRUE(small.os().bulk().arm(SGD_SM4_ECB, key_, {}));
  ASSERT_EQ(small.handle(request({0xFB, k_cipher_mode_on}, cable::direction::out)).status,
            cable::k_scsi_good);
  // Only 16 bytes are to be encrypted, but the limit applies to the whole transfer: 1024 bytes
  // just fit and 1536 do not.
  EXPECT_EQ(small.handle(bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, bytes(1024))).status,
            cable::k_scsi_good);
  EXPECT_EQ(small.handle(bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, bytes(1536))).status,
            cable::k_scsi_check_condition);
  // The accepted transfer before it had produced a result, so this also shows that the refusal
  // discarded it.
  EXPECT_FALSE(small.has_bulk_result());
}

TEST_F(vtoken_scsi_bulk, refused_data_out_leaves_no_result) {
  struct refusal {
    const char* name;
    bool mode_on;
    bool armed;
    cable::scsi_request request;
  };
  const bytes sector(512, 0x77);
  // A data out block turned around: no data, and 512 bytes requested, so its direction contradicts
  // its command.
  cable::scsi_request wrong_way = bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, {});
  wrong_way.dir = cable::direction::in;
  wrong_way.transfer_length = 512;
  // Each row breaks one rule and keeps the others, to tie the refusal to its name. For example,
  // 528 is 33 whole blocks but more than the 512 bytes sent, and 32768 + 512 is still whole
  // sectors but above the maximum.
  const refusal cases[] = {
      {"cipher mode off", false, true, bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, sector)},
      {"no key armed", true, false, bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, sector)},
      {"another algorithm", true, true, bulk_out(k_bulk_encrypt, SGD_SM4_CBC, 16, sector)},
      {"n not whole blocks", true, true, bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 20, sector)},
      {"n zero", true, true, bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 0, sector)},
      {"n beyond the transfer", true, true, bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 528, sector)},
      {"transfer not whole sectors", true, true,
       bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, bytes(500))},
      {"no data", true, true, bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, {})},
      {"above the maximum transfer", true, true,
       bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, bytes(32768 + 512))},
      {"direction byte 2", true, true, bulk_out(2, SGD_SM4_ECB, 16, sector)},
      {"data in instead of out", true, true, wrong_way},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows may have cleared the key or switched the mode off, so each round sets up both
    // again.
    ASSERT_TRUE(target_.os().bulk().arm(SGD_SM4_ECB, key_, {}));
    ASSERT_EQ(target_.handle(request({0xFB, k_cipher_mode_on}, cable::direction::out)).status,
              cable::k_scsi_good);
    // A result is left pending on purpose, so that the check after the refusal shows it being
    // dropped rather than never having existed.
    ASSERT_EQ(target_.handle(bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 16, sector)).status,
              cable::k_scsi_good);
    ASSERT_TRUE(target_.has_bulk_result());

    if (!c.mode_on) {
      ASSERT_EQ(target_.handle(request({0xFB, k_cipher_mode_off}, cable::direction::out)).status,
                cable::k_scsi_good);
    }
    // Done after the good transfer, which itself needs the key.
    if (!c.armed) target_.os().bulk().clear();
    const cable::scsi_reply reply = target_.handle(c.request);
    EXPECT_EQ(reply.status, cable::k_scsi_check_condition);
    EXPECT_TRUE(reply.data.empty());
    EXPECT_FALSE(target_.has_bulk_result());
    // A host that ignores the refusal must not receive the ciphertext of the earlier transfer.
    EXPECT_EQ(target_.handle(bulk_in(512)).status, cable::k_scsi_check_condition);
  }
}

TEST_F(vtoken_scsi_bulk, refused_data_in_keeps_a_pending_result) {
  EXPECT_EQ(target_.handle(bulk_in(512)).status, cable::k_scsi_check_condition);  // nothing sent

  const bytes sector = pattern(512, 0x09);
  ASSERT_EQ(target_.handle(bulk_out(k_bulk_encrypt, SGD_SM4_ECB, 512, sector)).status,
            cable::k_scsi_good);
  cable::scsi_request wrong_way = request({0xFF, 0x02}, cable::direction::out, 0, bytes(512));
  // A data in sent the wrong way round, and one that asks for zero bytes. Neither could deliver
  // the result, so neither may use it up.
  const cable::scsi_request refused[] = {wrong_way, bulk_in(0)};
  for (const cable::scsi_request& r : refused) {
    const cable::scsi_reply reply = target_.handle(r);
    EXPECT_EQ(reply.status, cable::k_scsi_check_condition);
    EXPECT_TRUE(reply.data.empty());
    EXPECT_TRUE(target_.has_bulk_result());
  }
  // Comparing the contents shows that the result survived both refusals unchanged, not just that
  // its flag stayed set.
  EXPECT_EQ(plain_bytes(target_.handle(bulk_in(512)).data),
            test::reference_cipher("SM4-ECB", true, key_, {}, sector));
  // Other FF blocks are not bulk commands.
  EXPECT_EQ(target_.handle(request({0xFF, 0x03}, cable::direction::in, 512)).status,
            cable::k_scsi_check_condition);
}

TEST_F(vtoken_scsi_bulk, request_observer_sees_every_request_and_reply) {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> seen;  // transfer length, status
  // Installed after SetUp, so the mode switch made there is not recorded. The lambda refers to a
  // local, so no request may reach the target once this test has returned.
  target_.set_request_observer([&](const cable::scsi_request& r, const cable::scsi_reply& reply) {
    seen.emplace_back(r.transfer_length, reply.status);
  });
  transfer(k_bulk_encrypt, SGD_SM4_ECB, pattern(16, 0x0A));
  target_.handle(bulk_in(512));
  // The helper's data out and data in come first, each of 512 bytes for 16 bytes of data. The
  // third request finds no result left, and the observer has to see that refusal as well.
  const std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {
      {512, cable::k_scsi_good}, {512, cable::k_scsi_good}, {512, cable::k_scsi_check_condition}};
  EXPECT_EQ(seen, expected);
}

TEST_F(vtoken_scsi_target, observer_sees_every_command_and_answer) {
  bytes seen_apdu;
  bytes seen_answer;
  // The spans are copied into vectors, so the comparison does not depend on the target's buffers
  // after the call.
  target_.set_apdu_observer([&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    seen_apdu.assign(a.begin(), a.end());
    seen_answer.assign(b.begin(), b.end());
  });
  const bytes apdu = case3e(0x80, 0x02, 0x00, 0x00, test::text("obs"));
  send_apdu(apdu);
  // The observer gets the bare APDU, without the 3-byte frame header.
  EXPECT_EQ(seen_apdu, apdu);
  // No answer read was made: the observer is called while the command is handled, with data and
  // status word but no frame.
  EXPECT_EQ(seen_answer, (bytes{0x90, 0x00}));
}

TEST_F(vtoken_scsi_target, random_requests_never_break_the_target) {
  // The fixed seed gives the same requests on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  const std::uint8_t interesting[] = {0x12, 0xFE, 0xF9, 0xFB, 0xFF, 0x00, 0x28};
  for (int i = 0; i < 20000; ++i) {
    cable::scsi_request r;
    r.sequence = static_cast<std::uint32_t>(rng());
    r.dir = (rng() & 1) != 0 ? cable::direction::in : cable::direction::out;
    // Gives 1 to 12, so most requests declare fewer bytes than the block array holds.
    r.cdb_length = static_cast<std::uint8_t>(1 + rng() % 12);
    // Three in four requests start from a real command or answer block, because purely random
    // bytes would seldom get past the opcode and signature checks. About one in eight of those
    // gets its opcode replaced from the list.
    if ((rng() & 3) != 0) {
      // Chosen independently of the direction above, so many of these blocks go the wrong way.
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
      r.data.assign(payload.begin(), payload.end());
      r.transfer_length = static_cast<std::uint32_t>(r.data.size());
    } else {
      // Up to 4095 bytes, and also zero, so both empty reads and reads longer than the answer
      // occur.
      r.transfer_length = rng() % 4096;
    }
    const cable::scsi_reply reply = target_.handle(r);
    // The sequence number has to come back on refusals too, since the host uses it to match
    // replies to requests.
    ASSERT_EQ(reply.sequence, r.sequence);
    if (r.dir == cable::direction::in) {
      // For data in, the count equals the bytes returned and never exceeds what was asked for. For
      // data out nothing is returned, and the count cannot exceed what was sent.
      ASSERT_EQ(reply.data.size(), reply.transferred);
      ASSERT_LE(reply.transferred, r.transfer_length);
    } else {
      ASSERT_TRUE(reply.data.empty());
      ASSERT_LE(reply.transferred, r.data.size());
    }
    // Every reply must survive the host's decoder.
    cable::scsi_reply decoded;
    ASSERT_TRUE(cable::decode(cable::encode(reply), decoded));
    // Whatever the input, the outcome is one of these two statuses.
    ASSERT_TRUE(reply.status == cable::k_scsi_good ||
                reply.status == cable::k_scsi_check_condition);
  }
}

}  // namespace
}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "device/device_access.h"
#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "frame/handles.h"
#include "frame/status.h"
#include "inproc_tokens.h"

namespace zq5::apdu {
namespace {

using test::framed;
using test::scripted_channel;
using step = scripted_channel::step;

// Runs the sending of commands against a scripted channel, where a test lists in order the
// transfers it expects and the outcome of each. A normal exchange is one write of the framed
// command and one read of the framed answer; after a failed transfer comes an inquiry that tells
// whether the token is still there. The fixture and the channel share one deque of steps, so a
// test fills it after SetUp and before it sends. A step left over or a mismatch counted fails the
// test in TearDown, which is how a missing or extra send is noticed.
const std::vector<std::uint8_t> k_out = {0xFE, 0x01, 'Z', 'U', 'D', 'E', 'Z', 'E', 'Z', 'E', 'Z'};
const std::vector<std::uint8_t> k_in = {0xFE, 0x02, 'Z', 'U', 'D', 'E', 'Z', 'E', 'Z', 'E', 'Z'};
const std::vector<std::uint8_t> k_inquiry = {0x12, 0x00, 0x00, 0x00, 0x80};
constexpr platform::scsi_outcome k_failed{platform::scsi_outcome::failed, 0, 0};
// On a write this leaves open whether the command arrived; on a read the command has already been
// taken and the answer alone is missing.
constexpr platform::scsi_outcome k_timed_out{platform::scsi_outcome::timed_out, 0, 0};

platform::scsi_outcome moved(std::size_t n) {
  return {platform::scsi_outcome::completed, 0, static_cast<std::uint32_t>(n)};
}

// A write that succeeds. Without an APDU the step's data stays empty and the bytes sent are not
// compared, for tests that are about the order of steps; with one, the whole frame is given.
step sent_ok(std::vector<std::uint8_t> apdu = {}) {
  auto frame = apdu.empty() ? std::vector<std::uint8_t>{} : framed(apdu);
  // Taken before the frame is moved into the step, after which its size no longer holds.
  const std::size_t n = frame.empty() ? 1 : frame.size();
  return {k_out, std::move(frame), moved(n), {}};
}
step answer(std::vector<std::uint8_t> payload) {
  auto frame = framed(std::move(payload));
  return {k_in, {}, moved(frame.size()), frame};
}
// A good inquiry reply: 36 bytes with SCSI device type 05, a CD-ROM, which fits the device path
// used in SetUp.
step present() {
  std::vector<std::uint8_t> inquiry(36, 0);
  inquiry[0] = 0x05;
  return {k_inquiry, {}, moved(36), inquiry};
}

class apdu_transmit : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_library_state();
    scripted_channel::mismatches = 0;
    scripted_channel::lengths.clear();
    device = device::manager().adopt(std::make_unique<device::device_winscsi>(
        "usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/nowhere",
        std::make_unique<scripted_channel>(steps)));
    connection = new frame::device_connection("T");
    device::bind_device(*connection, device);
    frame::registry().add(connection);
  }
  void TearDown() override {
    EXPECT_EQ(scripted_channel::mismatches, 0);
    EXPECT_TRUE(steps->empty()) << steps->size() << " scripted steps were not used";
    test::reset_library_state();
  }

  // The same deque the channel works through. Tests change its contents and leave the pointer
  // alone, or the channel would go on with the old one.
  std::shared_ptr<std::deque<step>> steps = std::make_shared<std::deque<step>>();
  device::device_base* device = nullptr;
  frame::device_connection* connection = nullptr;
};

TEST_F(apdu_transmit, frames_the_command_and_stores_the_status_word) {
  *steps = {sent_ok({0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}), answer({0xAA, 0xBB, 0x6A, 0x82})};
  auto command = device_commands().get_dev_info();
  const frame::result refused = run_command(*connection, *command);
  EXPECT_EQ(refused.why(), frame::failure::token);
  EXPECT_EQ(refused.detail(), 0x6A82U);
  EXPECT_EQ(frame::last_status_word, 0x6A82U);
  // A status word other than 9000 still leaves the answer's data in the command: AA BB stays
  // readable beside 6A82.
  EXPECT_EQ(command->response_data().size(), 2U);
  // The answer read asks for the 2048-byte answer buffer plus the 3-byte frame header.
  EXPECT_EQ(scripted_channel::lengths.back(), 2051U);
}

TEST_F(apdu_transmit, retries_transport_failures_while_the_token_is_there) {
  *steps = {{k_out, {}, k_failed, {}}, present(), sent_ok(), answer({0x90, 0x00})};
  auto command = device_commands().gen_random(8);
  EXPECT_EQ(transmit_apdu(device, *command, &frame::last_status_word), transmit_result::ok);
  EXPECT_EQ(frame::last_status_word, 0x9000U);
}

TEST_F(apdu_transmit, a_gone_token_ends_the_exchange_and_leaves_the_device_list) {
  *steps = {{k_out, {}, k_failed, {}}, {k_inquiry, {}, k_failed, {}}};
  auto command = device_commands().get_dev_info();
  EXPECT_EQ(transmit_apdu(device, *command, &frame::last_status_word), transmit_result::no_device);
  EXPECT_EQ(frame::last_status_word, frame::SW_SEND_FAILED);
  EXPECT_EQ(device::manager().size(), 0U);
  // The connection now points at nothing and says so.
  EXPECT_EQ(device::connection_device(*connection), nullptr);
  // No step is left for this call, so the pointer of the dropped device must be turned down
  // without an exchange.
  EXPECT_EQ(transmit_apdu(device, *command, &frame::last_status_word), transmit_result::no_device);
}

TEST_F(apdu_transmit, three_failed_reads_leave_the_receive_failure_after_two_pauses) {
  const std::vector<std::uint8_t> bad_marker = {0x13, 0x00, 0x02, 0x90, 0x00};
  // A read of a delivered command is repeated; a query is sent again only after two failed reads.
  *steps = {sent_ok(),
            {k_in, {}, moved(5), bad_marker},
            present(),
            {k_in, {}, moved(5), bad_marker},
            present(),
            sent_ok(),
            {k_in, {}, moved(5), bad_marker},
            present()};
  auto command = device_commands().get_dev_info();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transmit_apdu(device, *command, &frame::last_status_word),
            transmit_result::transport_failed);
  // Three attempts have two pauses between them, together at least 400 ms. Only the lower bound is
  // checked, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(frame::last_status_word, frame::SW_RECEIVE_FAILED);
  EXPECT_EQ(frame::map_status_word(), static_cast<ULONG>(SAR_FAIL));
  // The inquiries were all answered, so the device stays listed in spite of the failure.
  EXPECT_EQ(device::manager().size(), 1U);
}

struct retry_case {
  const char* what;
  bool repeatable;  // GetDevInfo, else DevAuth
  std::vector<step> script;
  transmit_result result;
  std::uint32_t status_word;
};

// Whatever fails, a command the token took is never sent again: only its answer is read again.
// What cannot have reached the token is sent again; so is a query once two reads failed.
TEST_F(apdu_transmit, retries_resend_only_what_never_arrived_or_may_be_repeated) {
  // The data 1 to 16 must stay the same as the array filled in the loop below, or the framed bytes
  // no longer match.
  const std::vector<std::uint8_t> dev_auth = {0x80, 0x10, 0, 0, 0,  0,  16, 1,  2,  3,  4, 5,
                                              6,    7,    8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<std::uint8_t> get_info = {0x80, 0x04, 0, 0, 0, 0, 0};
  const step lost_read{k_in, {}, k_timed_out, {}};
  // The transfer itself completed, but SCSI status 02 says the command was turned down, so it did
  // not run and may go out again.
  const step refused_write{k_out, {}, {platform::scsi_outcome::completed, 0x02, 0}, {}};
  const step unsent_write{k_out, {}, {platform::scsi_outcome::not_sent, 0, 0}, {}};
  const step lost_write{k_out, {}, k_timed_out, {}};
  const step ok = answer({0x90, 0x00});
  // After three failed reads the exchange gives up. DevAuth with its answer lost three times is
  // therefore written once and read three times, while GetDevInfo is written again after the
  // second lost read and succeeds on its third. A DevAuth write that timed out ends after the
  // inquiry with the send failure, as a second write might run the command twice.
  const retry_case cases[] = {
      {"answer lost once: read again",
       false,
       {sent_ok(dev_auth), lost_read, present(), ok},
       transmit_result::ok,
       0x9000},
      {"answer lost three times: three reads of one command",
       false,
       {sent_ok(dev_auth), lost_read, present(), lost_read, present(), lost_read, present()},
       transmit_result::transport_failed,
       frame::SW_RECEIVE_FAILED},
      {"refused unrun: sent again",
       false,
       {refused_write, present(), sent_ok(dev_auth), ok},
       transmit_result::ok,
       0x9000},
      {"never sent: sent again",
       false,
       {unsent_write, present(), sent_ok(dev_auth), ok},
       transmit_result::ok,
       0x9000},
      {"arrival unknown: neither sent nor read again",
       false,
       {lost_write, present()},
       transmit_result::transport_failed,
       frame::SW_SEND_FAILED},
      {"a query whose arrival is unknown is sent again",
       true,
       {lost_write, present(), sent_ok(get_info), ok},
       transmit_result::ok,
       0x9000},
      {"a query read twice in vain is sent again",
       true,
       {sent_ok(get_info), lost_read, present(), lost_read, present(), sent_ok(get_info), ok},
       transmit_result::ok,
       0x9000},
  };
  for (const retry_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled in place, as the channel holds this same deque; steps left by a failed row are
    // dropped too.
    steps->assign(c.script.begin(), c.script.end());
    std::vector<std::uint8_t> data(16);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    command_ptr command =
        c.repeatable ? device_commands().get_dev_info() : device_commands().dev_auth(0, data);
    EXPECT_EQ(safe_to_repeat(*command), c.repeatable);
    EXPECT_EQ(transmit_apdu(device, *command, &frame::last_status_word), c.result);
    EXPECT_EQ(frame::last_status_word, c.status_word);
    EXPECT_TRUE(steps->empty()) << steps->size() << " steps left";
    EXPECT_EQ(scripted_channel::mismatches, 0);
  }
}

// Each piece of a chain reaches the token once, whichever answer of the chain is lost once.
TEST_F(apdu_transmit, a_chain_whose_answer_is_lost_sends_every_piece_once) {
  device->set_transfer_block(0);  // 16-byte pieces
  std::vector<std::uint8_t> payload(40);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  // What the token should see for 40 bytes: the header with its 4-byte announcement, then pieces
  // of 16, 16 and 8. CLA is 0x90 while more follows and 0x80 on the last piece, which starts at
  // 32, where 32 + 8 reaches 40.
  std::vector<std::vector<std::uint8_t>> apdus = {{0x90, 0x4C, 0, 0, 0, 0, 4, 0, 0, 0, 40}};
  for (std::size_t from = 0; from < payload.size(); from += 16) {
    const std::size_t n = std::min<std::size_t>(16, payload.size() - from);
    std::vector<std::uint8_t> apdu = {
        from + n < payload.size() ? std::uint8_t{0x90} : std::uint8_t{0x80},
        0x4C,
        0,
        0,
        0,
        0,
        static_cast<std::uint8_t>(n)};
    apdu.insert(apdu.end(), payload.begin() + static_cast<std::ptrdiff_t>(from),
                payload.begin() + static_cast<std::ptrdiff_t>(from + n));
    apdus.push_back(std::move(apdu));
  }
  for (std::size_t lost = 0; lost < apdus.size(); ++lost) {
    SCOPED_TRACE("answer " + std::to_string(lost + 1) + " lost");
    steps->clear();
    for (std::size_t i = 0; i < apdus.size(); ++i) {
      steps->push_back(sent_ok(apdus[i]));
      // The lost answer costs a timed-out read and an inquiry, and the next read brings it. No
      // second write is in the script, so a piece sent twice would not fit.
      if (i == lost) {
        steps->push_back({k_in, {}, k_timed_out, {}});
        steps->push_back(present());
      }
      steps->push_back(answer({0x90, 0x00}));
    }
    auto header = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x4C, 0, 0, "ImportCertificate");
    const std::uint8_t announce[] = {0, 0, 0, 40};
    header->set_data(announce, 4);
    EXPECT_TRUE(run_chained(*connection, *header, payload));
    EXPECT_TRUE(steps->empty()) << steps->size() << " steps left";
    EXPECT_EQ(scripted_channel::mismatches, 0);
  }
}

TEST_F(apdu_transmit, invalid_commands_never_reach_the_device) {
  apdu_command command(CASE_3E, 0x80, 0x02, 0, 0, "SetLabel");  // case 3 without data
  EXPECT_EQ(transmit_apdu(device, command, &frame::last_status_word),
            transmit_result::encode_failed);
  EXPECT_EQ(frame::last_status_word, frame::SW_ENCODE_FAILED);
  EXPECT_TRUE(scripted_channel::lengths.empty());
}

TEST_F(apdu_transmit, chains_a_payload_in_blocks) {
  device->set_transfer_block(0);  // the smallest block, 16 bytes
  auto header = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x4C, 0, 0, "ImportCertificate");
  const std::uint8_t announce[] = {0, 0, 0, 33};
  header->set_data(announce, 4);
  std::vector<std::uint8_t> payload(33);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  // The expected write of n payload bytes starting at from. 33 bytes make pieces of 16, 16 and 1,
  // and the single byte goes out with CLA 0x80 to close the chain.
  auto piece = [&](std::uint8_t cla, std::size_t from, std::size_t n) {
    std::vector<std::uint8_t> apdu = {cla, 0x4C, 0, 0, 0, 0, static_cast<std::uint8_t>(n)};
    apdu.insert(apdu.end(), payload.begin() + static_cast<std::ptrdiff_t>(from),
                payload.begin() + static_cast<std::ptrdiff_t>(from + n));
    return sent_ok(apdu);
  };
  *steps = {sent_ok({0x90, 0x4C, 0, 0, 0, 0, 4, 0, 0, 0, 33}),
            answer({0x90, 0x00}),
            piece(0x90, 0, 16),
            answer({0x90, 0x00}),
            piece(0x90, 16, 16),
            answer({0x90, 0x00}),
            piece(0x80, 32, 1),
            answer({0x90, 0x00})};
  EXPECT_TRUE(run_chained(*connection, *header, payload));
}

TEST_F(apdu_transmit, a_refused_piece_ends_the_chain) {
  // 4 is below the smallest block and is raised to it, so the first piece below has 16 bytes and
  // not 4.
  device->set_transfer_block(4);
  auto header = std::make_unique<apdu_command>(CASE_3E, 0x80, 0x4C, 0, 0, "ImportCertificate");
  const std::uint8_t announce[] = {0, 0, 0, 20};
  header->set_data(announce, 4);
  const std::vector<std::uint8_t> payload(20, 7);
  // The refusal 6A80 comes for this piece. The remaining 4 bytes have no step, so sending them
  // would fail the test.
  std::vector<std::uint8_t> first = {0x90, 0x4C, 0, 0, 0, 0, 16};
  first.insert(first.end(), 16, 7);
  *steps = {sent_ok(), answer({0x90, 0x00}), sent_ok(first), answer({0x6A, 0x80})};
  const frame::result chained = run_chained(*connection, *header, payload);
  EXPECT_EQ(frame::to_status(chained), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(frame::last_status_word, 0x6A80U);
}

TEST_F(apdu_transmit, transfer_settings_belong_to_each_device) {
  EXPECT_EQ(device->transfer_block(), device::device_base::k_initial_transfer_block);
  device->set_transfer_block(0);
  EXPECT_EQ(device->transfer_block(), device::device_base::k_min_transfer_block);
  device->set_transfer_block(2016);
  EXPECT_EQ(device->transfer_block(), 2016U);
  // A second token keeps its own values whatever the first one's connection set.
  auto* other = device::manager().adopt(std::make_unique<device::device_winscsi>(
      "usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/elsewhere",
      std::make_unique<scripted_channel>(steps)));
  // Set on the first device after the second was adopted, so a shared value would show up in
  // other.
  device->set_pre_receive_pause_ms(3);
  EXPECT_EQ(other->transfer_block(), device::device_base::k_initial_transfer_block);
  EXPECT_EQ(other->pre_receive_pause_ms(), device::device_base::k_initial_pause_ms);
}

// A 9000 with an answer of another length than the command returns is never success, so no
// worker decodes a cut or padded record.
TEST_F(apdu_transmit, fixed_answers_of_the_wrong_length_are_refused) {
  // Lengths are counted without the status word. GetDevInfo takes 288 bytes exactly, so 287 and
  // 289 are refused; ReadOemInfo takes up to the 128 asked for, so 100 passes and 129 does not;
  // SetLabel takes none. make is a function, so that each row gets a new command when its turn
  // comes.
  const struct {
    const char* what;
    command_ptr (*make)();
    std::size_t answer_length;
    bool accepted;
  } cases[] = {
      {"GetDevInfo, status word only", [] { return device_commands().get_dev_info(); }, 0, false},
      {"GetDevInfo, one byte short", [] { return device_commands().get_dev_info(); }, 287, false},
      {"GetDevInfo, one byte over", [] { return device_commands().get_dev_info(); }, 289, false},
      {"GetDevInfo, whole record", [] { return device_commands().get_dev_info(); }, 288, true},
      {"GetFSMaxCap, 3 bytes", [] { return vendor_commands().get_fs_max_cap(); }, 3, false},
      {"GenRandom 8, 16 bytes", [] { return device_commands().gen_random(8); }, 16, false},
      {"ReadOemInfo 128, 100 at the end", [] { return vendor_commands().read_oem_info(0, 128); },
       100, true},
      {"ReadOemInfo 128, 129", [] { return vendor_commands().read_oem_info(0, 128); }, 129, false},
      {"SetLabel, unexpected data", [] { return device_commands().set_label("x"); }, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> reply(c.answer_length, 0x5A);
    reply.push_back(0x90);
    reply.push_back(0x00);
    *steps = {sent_ok(), answer(reply)};
    auto command = c.make();
    const frame::result judged = run_command(*connection, *command);
    EXPECT_EQ(judged.ok(), c.accepted);
    if (!c.accepted) {
      // The status word is 9000 here, so the failure comes from the length check and not from the
      // token.
      EXPECT_EQ(frame::to_status(judged), static_cast<ULONG>(SAR_FAIL));
    }
  }
}

struct frame_case {
  const char* what;
  std::vector<std::uint8_t> reply;
  int expected;
  std::size_t payload;
};

TEST_F(apdu_transmit, answer_frames_are_checked_before_use) {
  // A frame is marker 0x12, a two-byte length with the high byte first, then that many bytes. 12
  // 00 05 declares 5 with 3 following and gives 4; 12 00 02 with 4 following is good, and the
  // trailing EE EE are left out of the 2 bytes returned.
  const frame_case cases[] = {
      {"status word only", {0x12, 0x00, 0x02, 0x90, 0x00}, 0, 2},
      {"wrong marker", {0x00, 0x00, 0x02, 0x90, 0x00}, 2, 0},
      {"fewer than five bytes", {0x12, 0x00, 0x01, 0x90}, 3, 0},
      {"length beyond the data", {0x12, 0x00, 0x05, 0x90, 0x00, 0x01}, 4, 0},
      {"length within the data", {0x12, 0x00, 0x02, 0x90, 0x00, 0xEE, 0xEE}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    steps->push_back({k_in, {}, moved(c.reply.size()), c.reply});
    std::uint8_t buffer[16] = {};
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(device->receive(buffer, &length), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(length, c.payload);
    }
  }
  // An answer longer than the buffer is cut by the transfer and then refused, never copied.
  steps->push_back({k_in, {}, moved(5), {0x12, 0x00, 0x04, 1, 2, 0x90, 0x00}});
  // 2 bytes of room and the 3-byte frame header make a read of 5. The frame declares 4 bytes but 2
  // of them arrive, so it ends as a length beyond the data.
  std::uint8_t small[2] = {};
  std::uint32_t length = sizeof small;
  EXPECT_EQ(device->receive(small, &length), 4);
}

}  // namespace
}  // namespace zq5::apdu

// SPDX-License-Identifier: Apache-2.0
// Answers of the SCSI channel as a token (or a lying driver) could give them, fed to the real
// device class and the command layer: the answer frame check, the status word split and one
// full exchange per reply.
//
// Input: records of [flags][claim-hi][claim-lo][len-hi][len-lo][payload...], at most
// k_max_replies; a short tail is the payload of a last record. Flags bits 0-1: transfer
// count (0 bytes copied, 1 claim within the request, 2 beyond the request, 3 none);
// bit 2: a nonzero SCSI status; bits 3-4: 3 the request times out, 2 it fails.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "apdu/apdu_command.h"
#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "device/device_access.h"
#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "device/scsi_frame.h"
#include "frame/handles.h"
#include "frame/status.h"
#include "frame/token_turn.h"
#include "platform/scsi_channel.h"

namespace {

using zq5::platform::scsi_direction;
using zq5::platform::scsi_outcome;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct reply {
  std::uint8_t flags = 0;
  std::uint32_t claim = 0;
  std::vector<std::uint8_t> payload;
};

constexpr std::size_t k_max_replies = 6;

std::vector<reply> split(const std::uint8_t* data, std::size_t size) {
  std::vector<reply> replies;
  std::size_t at = 0;
  while (at < size && replies.size() < k_max_replies) {
    reply r;
    r.flags = data[at++];
    if (size - at >= 4) {
      r.claim = static_cast<std::uint32_t>(data[at]) << 8 | data[at + 1];
      const std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
      at += 4;
      const std::size_t take = std::min(length, size - at);
      r.payload.assign(data + at, data + at + take);
      at += take;
    } else {
      r.payload.assign(data + at, data + size);
      at = size;
    }
    replies.push_back(std::move(r));
  }
  return replies;
}

// What the channel reports for a data-in request of `length` bytes answered with `r`, and the
// bytes it leaves in the (zeroed) buffer.
scsi_outcome outcome_of(const reply& r, std::uint32_t length) {
  scsi_outcome outcome{scsi_outcome::completed, 0, 0};
  const std::uint8_t fate = (r.flags >> 3) & 3;
  if (fate == 3) return {scsi_outcome::timed_out, 0, 0};
  if (fate == 2) return {scsi_outcome::failed, 0, 0};
  if ((r.flags & 4) != 0) outcome.scsi_status = 0x02;
  const auto copied = static_cast<std::uint32_t>(std::min<std::size_t>(r.payload.size(), length));
  switch (r.flags & 3) {
    case 0:
      outcome.transferred = copied;
      break;
    case 1:
      outcome.transferred = r.claim % (length + 1);
      break;
    case 2:  // a channel that claims more than it was asked for
      outcome.transferred = length + 1 + r.claim;
      break;
    default:
      outcome.transferred = 0;
      break;
  }
  return outcome;
}

// The channel under the device: data-out requests succeed, answer reads take the next reply,
// anything else (the presence INQUIRY) fails, so that a failed exchange ends at once instead
// of pausing for a retry.
class fake_channel : public zq5::platform::scsi_channel {
 public:
  explicit fake_channel(std::shared_ptr<std::deque<reply>> replies)
      : replies_(std::move(replies)) {}

  scsi_outcome execute(std::span<const std::uint8_t> cdb, scsi_direction direction,
                       std::uint8_t* data, std::uint32_t length,
                       std::uint32_t timeout_ms) override {
    check(timeout_ms != 0);
    check(cdb.size() == 12);
    if (direction == scsi_direction::out) {
      if (std::memcmp(cdb.data(), zq5::device::k_apdu_out_block.data(), 12) == 0) {
        // The frame always announces exactly the APDU that follows it.
        check(length >= 3 && data[0] == zq5::device::scsi_frame::k_marker);
        check((static_cast<std::uint32_t>(data[1]) << 8 | data[2]) == length - 3);
      }
      return {scsi_outcome::completed, 0, length};
    }
    if (std::memcmp(cdb.data(), zq5::device::k_answer_in_block.data(), 12) != 0 ||
        replies_->empty()) {
      return {scsi_outcome::failed, 0, 0};
    }
    const reply r = std::move(replies_->front());
    replies_->pop_front();
    const std::size_t copied = std::min<std::size_t>(r.payload.size(), length);
    if (copied != 0) std::memcpy(data, r.payload.data(), copied);
    return outcome_of(r, length);
  }

 private:
  std::shared_ptr<std::deque<reply>> replies_;
};

// The answer frame rule: 0 and the payload, or the failure number.
struct expected_answer {
  int result;
  std::vector<std::uint8_t> payload;
};

expected_answer expect(const reply& r, std::uint32_t capacity) {
  const std::uint32_t requested = capacity + 3;
  const scsi_outcome outcome = outcome_of(r, requested);
  if (outcome.kind != scsi_outcome::completed || outcome.scsi_status != 0 ||
      outcome.transferred == 0 || outcome.transferred > requested) {
    return {1, {}};
  }
  std::vector<std::uint8_t> frame(requested, 0);
  std::memcpy(frame.data(), r.payload.data(), std::min<std::size_t>(r.payload.size(), requested));
  if (frame[0] != zq5::device::scsi_frame::k_marker) return {2, {}};
  if (outcome.transferred < 5) return {3, {}};
  const std::uint32_t length = static_cast<std::uint32_t>(frame[1]) << 8 | frame[2];
  if (length > outcome.transferred - 3) return {4, {}};
  return {0, std::vector<std::uint8_t>(frame.begin() + 3, frame.begin() + 3 + length)};
}

constexpr char k_path[] = "usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/fuzz";

void fuzz_receive(const std::vector<reply>& replies) {
  static constexpr std::uint32_t k_capacities[] = {0, 1, 2, 5, 64, 258, 2048};
  auto queue = std::make_shared<std::deque<reply>>();
  zq5::device::device_winscsi device(k_path, std::make_unique<fake_channel>(queue));
  for (const std::uint32_t capacity : k_capacities) {
    for (const reply& r : replies) {
      queue->assign(1, r);
      // Exactly the capacity, so that the sanitizer sees a write past it.
      std::vector<std::uint8_t> buffer(capacity);
      std::uint8_t spare = 0;
      std::uint8_t* out = capacity != 0 ? buffer.data() : &spare;
      std::uint32_t length = capacity;
      const int result = device.receive(out, &length);
      const expected_answer want = expect(r, capacity);
      check(result == want.result);
      if (result == 0) {
        check(length <= capacity);
        check(length == want.payload.size());
        check(length == 0 || std::memcmp(out, want.payload.data(), length) == 0);
      }
    }
  }
}

void fuzz_parse(std::span<const std::uint8_t> bytes) {
  zq5::apdu::apdu_command command(zq5::apdu::CASE_2E, 0x80, 0x04, 0, 0, "GetDevInfo");
  const auto length = static_cast<std::uint32_t>(bytes.size());
  const int result = command.parse_response(bytes.data(), length);
  if (length < 2) {
    check(result == zq5::apdu::APDU_ERR_FORMAT);
    return;
  }
  check(result == zq5::apdu::APDU_OK);
  check(command.response_data().size() == length - 2);
  check(std::equal(bytes.begin(), bytes.end() - 2, command.response_data().begin()));
  check(command.status_word() ==
        (static_cast<std::uint32_t>(bytes[length - 2]) << 8 | bytes[length - 1]));
}

void fuzz_exchange(const reply& r) {
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  zq5::frame::forget_turns();
  auto queue = std::make_shared<std::deque<reply>>(1, r);
  zq5::device::device_base* device = zq5::device::manager().adopt(
      std::make_unique<zq5::device::device_winscsi>(k_path, std::make_unique<fake_channel>(queue)));
  device->set_pre_receive_pause_ms(0);
  auto* connection = new zq5::frame::device_connection("F");
  zq5::device::bind_device(*connection, device);
  zq5::frame::registry().add(connection);

  auto command = zq5::apdu::device_commands().get_dev_info();
  std::uint32_t status_word = 0;
  const zq5::apdu::transmit_result result =
      zq5::apdu::transmit_apdu(device, *command, &status_word);
  const expected_answer want = expect(r, zq5::apdu::k_answer_buffer);
  if (want.result != 0) {
    // The channel's presence check fails: the token counts as gone.
    check(result == zq5::apdu::transmit_result::no_device);
    check(status_word == zq5::frame::SW_SEND_FAILED);
    check(zq5::device::manager().size() == 0);
  } else if (want.payload.size() < 2) {
    check(result == zq5::apdu::transmit_result::short_answer);
    check(status_word == zq5::frame::SW_SHORT_RESPONSE);
  } else {
    check(result == zq5::apdu::transmit_result::ok);
    const std::size_t n = want.payload.size();
    check(command->response_data().size() == n - 2);
    check(status_word ==
          (static_cast<std::uint32_t>(want.payload[n - 2]) << 8 | want.payload[n - 1]));
    check(
        std::equal(want.payload.begin(), want.payload.end() - 2, command->response_data().begin()));
    // Only a whole device record is ever a usable answer to "GetDevInfo".
    check(command->expected_answer().fits(n - 2) == (n - 2 == zq5::apdu::k_device_record_size));
  }
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  zq5::frame::forget_turns();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<reply> replies = split(data, size);
  fuzz_receive(replies);
  fuzz_parse(std::span<const std::uint8_t>(data, size));
  for (const reply& r : replies) {
    fuzz_parse(r.payload);
    fuzz_exchange(r);
  }
  return 0;
}

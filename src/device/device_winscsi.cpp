// SPDX-License-Identifier: Apache-2.0
#include "device/device_winscsi.h"

#include <algorithm>
#include <cstring>

#include "crypto/byte_order.h"
#include "device/device_lock.h"
#include "device/scsi_frame.h"
#include "frame/token_turn.h"
#include "memory/wiping_allocator.h"
#include "platform/settings.h"

namespace zq5::device {
namespace {

device_winscsi::channel_opener& opener() {
  static device_winscsi::channel_opener instance = [](std::string_view path, int* error) {
    return platform::open_scsi_channel(path, error);
  };
  return instance;
}

// The token runs a framed command when its data-out request completes. A request it refused
// (CHECK CONDITION), or one that moved no data, ran nothing; one that was issued and then lost
// (time-out, transport failure) may have run.
int delivery_of(int pass_through_result) {
  switch (pass_through_result) {
    case pt_ok:
      return send_delivered;
    case pt_not_sent:
    case pt_scsi_status:
    case pt_nothing_moved:
      return send_not_delivered;
    default:
      return send_uncertain;
  }
}

}  // namespace

void device_winscsi::set_channel_opener(channel_opener replacement) {
  opener() = replacement ? std::move(replacement) : [](std::string_view path, int* error) {
    return platform::open_scsi_channel(path, error);
  };
}

device_winscsi::device_winscsi(std::string_view device_path) : device_base(device_path) {
  timeout_ms_ = k_initial_timeout_ms;
}

device_winscsi::device_winscsi(std::string_view device_path,
                               std::unique_ptr<platform::scsi_channel> channel)
    : device_winscsi(device_path) {
  channel_ = std::move(channel);
}

device_winscsi::~device_winscsi() {
  channel_.reset();
}

int device_winscsi::open() {
  close();
  int error = 0;
  channel_ = opener()(path(), &error);
  if (!channel_) return error != 0 ? error : -1;
  return 0;
}

int device_winscsi::close() {
  channel_.reset();
  return 0;
}

int device_winscsi::pass_through(const std::uint8_t* cdb, platform::scsi_direction direction,
                                 std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t* transferred) {
  if (!channel_) return pt_not_sent;
  // No other process talks to the token from here to the end of the call.
  const frame::token_claim claim(path());
  if (!claim.outcome()) return pt_not_sent;
  // A command that names no time-out waits the device default rather than giving up at once.
  const std::uint32_t timeout =
      timeout_ms_ != 0 ? timeout_ms_ : platform::scsi_default_timeout_ms();
  const platform::scsi_outcome outcome =
      channel_->execute(std::span<const std::uint8_t>(cdb, 12), direction, data, length, timeout);
  switch (outcome.kind) {
    case platform::scsi_outcome::timed_out:
      return pt_timed_out;
    case platform::scsi_outcome::failed:
      return pt_failed;
    case platform::scsi_outcome::not_sent:
      return pt_not_sent;
    case platform::scsi_outcome::completed:
      break;
  }
  if (outcome.scsi_status != 0) return pt_scsi_status;
  // A request without a data phase moves nothing and still succeeds.
  if (outcome.transferred == 0 && length != 0) return pt_nothing_moved;
  if (outcome.transferred > length) return pt_failed;
  if (transferred != nullptr) *transferred = outcome.transferred;
  return pt_ok;
}

std::span<std::uint8_t> device_winscsi::frame_room(std::size_t n) {
  if (frame_.size() < n) {
    frame_.clear();  // nothing to carry over into the larger storage
    frame_.resize(n);
  }
  return std::span(frame_).first(n);
}

namespace {

// Zeros the bytes of a frame when the request that used them is over, whichever way it ended.
class wiped_after {
 public:
  explicit wiped_after(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  ~wiped_after() { memory::wipe(bytes_.data(), bytes_.size()); }
  wiped_after(const wiped_after&) = delete;
  wiped_after& operator=(const wiped_after&) = delete;

 private:
  std::span<std::uint8_t> bytes_;
};

}  // namespace

int device_winscsi::send(const std::uint8_t* bytes, std::uint32_t length) {
  if (!channel_ || length > scsi_frame::k_max_payload || (bytes == nullptr && length != 0))
    return send_not_delivered;
  const std::span<std::uint8_t> frame = frame_room(scsi_frame::k_header + length);
  const wiped_after wipe(frame);
  scsi_frame::encode_into(std::span<const std::uint8_t>(bytes, length), frame);
  std::uint32_t moved = 0;
  return delivery_of(pass_through(k_apdu_out_block.data(), platform::scsi_direction::out,
                                  frame.data(), static_cast<std::uint32_t>(frame.size()), &moved));
}

int device_winscsi::receive(std::uint8_t* buffer, std::uint32_t* length) {
  if (buffer == nullptr || length == nullptr) return 1;
  const std::uint32_t capacity = *length;
  const std::span<std::uint8_t> frame =
      frame_room(static_cast<std::size_t>(capacity) + scsi_frame::k_header);
  const wiped_after wipe(frame);
  std::uint32_t moved = 0;
  if (pass_through(k_answer_in_block.data(), platform::scsi_direction::in, frame.data(),
                   static_cast<std::uint32_t>(frame.size()), &moved) != pt_ok) {
    return 1;
  }
  const scsi_frame::decoded answer =
      scsi_frame::decode_answer(std::span<const std::uint8_t>(frame.data(), moved));
  switch (answer.error) {
    case scsi_frame::decode_error::bad_marker:
      return 2;
    case scsi_frame::decode_error::too_short:
      return 3;
    case scsi_frame::decode_error::length_beyond:
      return 4;
    case scsi_frame::decode_error::none:
      break;
  }
  std::copy(answer.payload.begin(), answer.payload.end(), buffer);
  *length = static_cast<std::uint32_t>(answer.payload.size());
  return 0;
}

int device_winscsi::write_cdb(const std::uint8_t* block, std::uint32_t, const std::uint8_t* data,
                              std::uint32_t length) {
  if (block == nullptr || (data == nullptr && length != 0)) return 1;
  memory::wiped_bytes copy(data, data + length);
  return pass_through(block, platform::scsi_direction::out, copy.data(), length, nullptr) == pt_ok
             ? 0
             : 1;
}

int device_winscsi::read_cdb(const std::uint8_t* block, std::uint32_t, std::uint8_t* buffer,
                             std::uint32_t* length) {
  if (block == nullptr || buffer == nullptr || length == nullptr) return 1;
  std::uint32_t moved = 0;
  if (pass_through(block, platform::scsi_direction::in, buffer, *length, &moved) != pt_ok) {
    return 1;
  }
  *length = moved;
  return 0;
}

int device_winscsi::is_gone() {
  const command_block inquiry = {0x12, 0x00, 0x00, 0x00, 0x80};
  std::uint8_t answer[256] = {};
  std::uint32_t moved = 0;
  // A present token's USB stack answers INQUIRY at once, whatever its card OS is doing; one
  // that stays silent for this long counts as gone instead of holding every caller up.
  const std::uint32_t command_timeout = timeout_ms_;
  timeout_ms_ = k_presence_timeout_ms;
  const int result =
      pass_through(inquiry.data(), platform::scsi_direction::in, answer, 128, &moved);
  timeout_ms_ = command_timeout;
  if (result != pt_ok) return 1;
  return answer[0] == 0 ? 2 : 0;
}

int device_winscsi::query_max_transfer(std::uint32_t* value) {
  const command_block query = {0xF9};
  std::uint8_t answer[4] = {};
  std::uint32_t moved = 0;
  if (value == nullptr ||
      pass_through(query.data(), platform::scsi_direction::in, answer, 4, &moved) != pt_ok ||
      moved < 4) {
    return 2;
  }
  max_transfer_ = crypto::get_le32(answer);
  *value = max_transfer_;
  return 0;
}

int device_winscsi::set_mode(std::uint8_t mode) {
  // The bulk cipher path starts here, without an exchange that would have waited for a hold.
  if (!take_turn(*this)) return 1;
  const command_block block = {0xFB, mode};
  return pass_through(block.data(), platform::scsi_direction::out, nullptr, 0, nullptr) == pt_ok
             ? 0
             : 1;
}

int device_winscsi::sector_io(std::uint32_t algorithm, std::uint8_t direction,
                              const std::uint8_t* data, std::uint32_t length, std::uint8_t* output,
                              std::uint32_t* output_length) {
  if (output == nullptr || output_length == nullptr || (data == nullptr && length != 0)) return 1;
  *output_length = 0;
  if (length > k_bulk_buffer) return 1;
  const std::uint32_t rounded = (length + 511U) / 512U * 512U;
  if (rounded > max_transfer_ || rounded > k_bulk_buffer) return 1;
  // The algorithm identifier and the length travel low byte first.
  command_block out = {0xFF, 0x01, direction};
  crypto::put_le32(algorithm, &out[3]);
  crypto::put_le16(length, &out[7]);
  const command_block in = {0xFF, 0x02};
  std::uint32_t moved = 0;
  if (rounded == length) {
    // Whole sectors: out of the caller's data and back into the caller's output, untouched on
    // the way (the data-out request only reads its buffer).
    if (pass_through(out.data(), platform::scsi_direction::out, const_cast<std::uint8_t*>(data),
                     length, nullptr) != pt_ok) {
      return 1;
    }
    if (pass_through(in.data(), platform::scsi_direction::in, output, length, &moved) != pt_ok) {
      return 2;
    }
    *output_length = moved;
    return moved == length ? 0 : 2;
  }
  // Plain data on its way to be enciphered, zeros to the sector, then the token's answer: wiped
  // when released.
  memory::wiped_bytes buffer(rounded, 0);
  if (length != 0) std::memcpy(buffer.data(), data, length);
  if (pass_through(out.data(), platform::scsi_direction::out, buffer.data(), rounded, nullptr) !=
      pt_ok) {
    return 1;
  }
  if (pass_through(in.data(), platform::scsi_direction::in, buffer.data(), rounded, &moved) !=
      pt_ok) {
    return 2;
  }
  // The answer shares the buffer with the caller's data: past what arrived it still holds that
  // data (plain text where cipher text was asked for), so only what arrived is handed out, and
  // an answer short of the caller's length is a failed read.
  const std::uint32_t arrived = std::min(moved, length);
  if (arrived != 0) std::memcpy(output, buffer.data(), arrived);
  *output_length = arrived;
  return arrived == length ? 0 : 2;
}

}  // namespace zq5::device

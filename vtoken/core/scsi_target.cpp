// SPDX-License-Identifier: Apache-2.0
#include "core/scsi_target.h"

#include <algorithm>
#include <cstring>

namespace zq5::vtoken {
namespace {

// Plays the token's side of a SCSI link: handle sorts each request by its command block and passes
// it to one handler, and whatever fails a check gets a check condition. A card command takes two
// requests: apdu_out runs it and stores the framed answer, answer_in reads that answer. Bulk
// encryption works the same way through bulk_out and bulk_in, but needs the cipher mode switched
// on and a key armed in os_ beforehand. The stored answer, the bulk result and the mode are the
// state that links one request to the next.
constexpr std::uint8_t k_signature[9] = {'Z', 'U', 'D', 'E', 'Z', 'E', 'Z', 'E', 'Z'};

// Compares bytes 2 to 10 of the command block, leaving byte 1 free for the subcommand that
// classify reads.
bool has_signature(const cable::scsi_request& r) {
  return std::memcmp(&r.cdb[2], k_signature, sizeof k_signature) == 0;
}

// The replies in this file start here, which is how each one carries the sequence number of its
// request.
cable::scsi_reply reply_to(const cable::scsi_request& request, std::uint8_t status) {
  cable::scsi_reply reply;
  reply.sequence = request.sequence;
  reply.status = status;
  return reply;
}

cable::scsi_reply check_condition(const cable::scsi_request& request) {
  return reply_to(request, cable::k_scsi_check_condition);
}

// Data in: what the target has, cut to what the host asked for.
cable::scsi_reply data_in(const cable::scsi_request& request, std::span<const std::uint8_t> data) {
  // A host asking for 20 bytes of a 36-byte answer gets the first 20; one asking for 100 gets 36.
  // Both count as good, and transferred tells the real number.
  cable::scsi_reply reply = reply_to(request, cable::k_scsi_good);
  const std::size_t n = std::min<std::size_t>(data.size(), request.transfer_length);
  reply.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  reply.transferred = static_cast<std::uint32_t>(n);
  return reply;
}

// Fills the field with spaces first, so "AB" in a 4-byte field is followed by two of them. Longer
// text is cut, and no terminating zero is written.
void put_padded(std::uint8_t* p, std::size_t field, const std::string& text) {
  std::memset(p, ' ', field);
  std::copy_n(text.begin(), std::min(field, text.size()), p);
}

}  // namespace

// Looks at the command block alone. Direction and data are left to the handlers, so a kind
// returned here does not yet mean that the request is acceptable.
cdb_kind classify(const cable::scsi_request& r) {
  switch (r.cdb[0]) {
    case 0x12:
      return cdb_kind::inquiry;
    case 0xFE:
      if (!has_signature(r)) return cdb_kind::other;
      if (r.cdb[1] == 0x01) return cdb_kind::apdu_out;
      if (r.cdb[1] == 0x02) return cdb_kind::answer_in;
      return cdb_kind::other;
    case 0xF9:
      return cdb_kind::max_transfer;
    case 0xFB:
      return cdb_kind::mode;
    case 0xFF:
      if (r.cdb[1] == 0x01) return cdb_kind::bulk_out;
      if (r.cdb[1] == 0x02) return cdb_kind::bulk_in;
      return cdb_kind::other;
    default:
      return cdb_kind::other;
  }
}

scsi_target::scsi_target(const target_config& config)
    : scsi_target(config, token_store::in_memory(config.token)) {}

// os_ works on *store_, so store must not be null and the class must declare store_ before os_:
// members are initialised in declaration order, whatever this list says.
scsi_target::scsi_target(const target_config& config, std::unique_ptr<token_store> store)
    : config_(config), store_(std::move(store)), os_(config.hardware, *store_) {}

cable::scsi_reply scsi_target::handle(const cable::scsi_request& request) {
  cable::scsi_reply reply = dispatch(request);
  // Called after the reply is complete, so the observer sees refused requests too.
  if (request_observer_) request_observer_(request, reply);
  return reply;
}

cable::scsi_reply scsi_target::dispatch(const cable::scsi_request& request) {
  switch (classify(request)) {
    case cdb_kind::inquiry:
      return inquiry(request);
    case cdb_kind::apdu_out:
      return apdu_out(request);
    case cdb_kind::answer_in:
      return answer_in(request);
    case cdb_kind::max_transfer:
      return max_transfer(request);
    case cdb_kind::mode:
      return set_mode(request);
    case cdb_kind::bulk_out:
      return bulk_out(request);
    case cdb_kind::bulk_in:
      return bulk_in(request);
    case cdb_kind::other:
      break;
  }
  return check_condition(request);
}

cable::scsi_reply scsi_target::inquiry(const cable::scsi_request& request) {
  // Vital product data pages are not offered; only the standard answer.
  if (request.dir != cable::direction::in || (request.cdb[1] & 0x01) != 0 || request.cdb[2] != 0)
    return check_condition(request);
  std::uint8_t answer[36] = {};
  answer[0] = 0x05;  // CD-ROM device, the class the host's discovery looks for
  answer[1] = 0x80;  // removable medium
  answer[2] = 0x05;  // SPC-3
  answer[3] = 0x02;  // response data format 2
  // Counts the bytes that follow this one: 36 - 5 = 31.
  answer[4] = sizeof answer - 5;
  put_padded(&answer[8], 8, config_.inquiry_vendor);
  put_padded(&answer[16], 16, config_.inquiry_product);
  put_padded(&answer[32], 4, config_.inquiry_revision);
  // The host limits the answer twice, here by the allocation length (high byte first) and in
  // data_in by the transfer length; the smaller one wins.
  const std::size_t allocation = static_cast<std::size_t>(request.cdb[3]) << 8 | request.cdb[4];
  return data_in(request,
                 std::span<const std::uint8_t>(answer).first(std::min(allocation, sizeof answer)));
}

cable::scsi_reply scsi_target::apdu_out(const cable::scsi_request& request) {
  // A refused frame also withdraws the previous answer, so a host never reads a stale one.
  has_answer_ = false;
  answer_.clear();
  const auto& frame = request.data;
  if (request.dir != cable::direction::out || frame.size() < 3 || frame[0] != k_frame_tag)
    return check_condition(request);
  // The length, high byte first, must match the rest of the frame exactly: a tag, 00 05 and five
  // bytes make a valid frame of 8. Padding after the command is refused.
  const std::size_t length = static_cast<std::size_t>(frame[1]) << 8 | frame[2];
  if (length != frame.size() - 3) return check_condition(request);

  const std::span<const std::uint8_t> apdu(frame.data() + 3, length);
  std::vector<std::uint8_t> answer = os_.execute(apdu);
  if (observer_) observer_(apdu, answer);
  // The answer is framed like the command: tag, two length bytes, data. An answer of 258 bytes
  // gets the length 01 02.
  answer_.reserve(answer.size() + 3);
  answer_.push_back(k_frame_tag);
  answer_.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
  answer_.push_back(static_cast<std::uint8_t>(answer.size()));
  answer_.insert(answer_.end(), answer.begin(), answer.end());
  has_answer_ = true;

  cable::scsi_reply reply = reply_to(request, cable::k_scsi_good);
  // Counts the bytes taken from the host; the size of the answer shows only when it is read.
  reply.transferred = static_cast<std::uint32_t>(frame.size());
  return reply;
}

cable::scsi_reply scsi_target::answer_in(const cable::scsi_request& request) {
  // The answer stays readable until the next command, so a host may read it again. Hosts rely
  // on it: a host whose read was lost reads again instead of running the command twice.
  if (request.dir != cable::direction::in || !has_answer_) return check_condition(request);
  // Sends a copy from the start each time, so a read that was too short is repeated in full, not
  // continued.
  return data_in(request, answer_);
}

cable::scsi_reply scsi_target::max_transfer(const cable::scsi_request& request) {
  if (request.dir != cable::direction::in) return check_condition(request);
  // Sent low byte first, unlike the frame length: 65536 goes out as 00 00 01 00.
  const std::uint32_t v = config_.max_transfer;
  const std::uint8_t answer[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                  static_cast<std::uint8_t>(v >> 16),
                                  static_cast<std::uint8_t>(v >> 24)};
  return data_in(request, answer);
}

// Accepts just the two known modes and no data. The mode is looked at by bulk_out alone, so a
// result already waiting can still be fetched after switching off.
cable::scsi_reply scsi_target::set_mode(const cable::scsi_request& request) {
  const std::uint8_t mode = request.cdb[1];
  if (request.dir != cable::direction::out || !request.data.empty() ||
      (mode != k_cipher_mode_off && mode != k_cipher_mode_on)) {
    return check_condition(request);
  }
  mode_ = mode;
  return reply_to(request, cable::k_scsi_good);
}

cable::scsi_reply scsi_target::bulk_out(const cable::scsi_request& request) {
  // A refused transfer also withdraws the previous result, so a host never reads a stale one.
  bulk_result_.clear();
  const auto& sectors = request.data;
  const std::uint8_t direction = request.cdb[2];
  const std::uint32_t algorithm = static_cast<std::uint32_t>(request.cdb[3]) |
                                  static_cast<std::uint32_t>(request.cdb[4]) << 8 |
                                  static_cast<std::uint32_t>(request.cdb[5]) << 16 |
                                  static_cast<std::uint32_t>(request.cdb[6]) << 24;
  // The payload may be shorter than the whole sectors that carry it. Its length comes low byte
  // first, so 10 02 means 528 bytes.
  const std::size_t length =
      static_cast<std::size_t>(request.cdb[7]) | static_cast<std::size_t>(request.cdb[8]) << 8;
  // May be null when there is no bulk key; the condition below tests for that before it calls
  // anything on the channel.
  bulk_cipher* channel = os_.bulk_channel();
  // The transfer names the key's algorithm but not the key: it must be the one armed last, in
  // the direction its Init chose.
  if (request.dir != cable::direction::out || mode_ != k_cipher_mode_on || sectors.empty() ||
      sectors.size() % k_sector_size != 0 || sectors.size() > config_.max_transfer ||
      (direction != k_bulk_encrypt && direction != k_bulk_decrypt) || channel == nullptr ||
      !channel->armed() || !os_.bulk_direction_allowed(direction == k_bulk_encrypt) ||
      channel->algorithm() != algorithm || length == 0 || length > sectors.size() ||
      length % channel->block_size() != 0) {
    return check_condition(request);
  }
  bulk_cipher& key = *channel;
  // As large as the transfer and zeroed, while only the first length bytes are transformed. The
  // tail thus returns as zeros, not as the host's filler.
  std::vector<std::uint8_t> result(sectors.size(), 0);
  const std::span<const std::uint8_t> data(sectors.data(), length);
  if (!key.transform(direction == k_bulk_encrypt, data,
                     std::span<std::uint8_t>(result.data(), length)))
    return check_condition(request);
  // Stored only after the transform has succeeded, so a failed one leaves nothing for bulk_in to
  // read.
  bulk_result_ = std::move(result);
  cable::scsi_reply reply = reply_to(request, cable::k_scsi_good);
  reply.transferred = static_cast<std::uint32_t>(sectors.size());
  return reply;
}

cable::scsi_reply scsi_target::bulk_in(const cable::scsi_request& request) {
  // An empty result means that none is waiting. A read of zero bytes is refused here, before it
  // could use up the result.
  if (request.dir != cable::direction::in || bulk_result_.empty() || request.transfer_length == 0)
    return check_condition(request);
  cable::scsi_reply reply = data_in(request, bulk_result_);
  // Unlike a command answer, a bulk result can be read once: even a read shorter than the result
  // discards the remainder.
  bulk_result_.clear();
  return reply;
}

}  // namespace zq5::vtoken

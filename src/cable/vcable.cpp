// SPDX-License-Identifier: Apache-2.0
#include "cable/vcable.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace zq5::cable {
namespace {

// Packs SCSI requests and replies into single byte messages and unpacks them again, and converts a
// token's description to and from key=value text. Each encode lays a fixed header at the byte
// offsets its matching decode reads, with integers stored low byte first whatever the host's byte
// order, and puts the payload after the header. The decoders and parse_info treat their input as
// unverified: they finish every check before writing to the caller's object, so a false result
// leaves it as it was.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The size test comes first so that the magic and kind bytes are read only when present.
bool has_magic(std::span<const std::uint8_t> bytes, std::uint8_t kind) {
  return bytes.size() >= 5 && std::memcmp(bytes.data(), k_magic, 4) == 0 && bytes[4] == kind;
}

}  // namespace

// The length field depends on direction. Sending out 512 data bytes gives a 544-byte message with
// length 512, taken from data.size() and not transfer_length; asking for 512 bytes in gives just
// the 32-byte header with length 512, and data is ignored.
message_bytes encode(const scsi_request& request) {
  const bool out = request.dir == direction::out;
  const std::size_t payload = out ? request.data.size() : 0;
  // Zero filling also sets the reserved byte 7, which is not written below.
  message_bytes bytes(k_request_header + payload, 0);
  std::memcpy(bytes.data(), k_magic, 4);
  bytes[4] = k_kind_scsi_request;
  bytes[5] = request.cdb_length;
  bytes[6] = static_cast<std::uint8_t>(request.dir);
  put_le32(&bytes[8], request.sequence);
  put_le32(&bytes[12], out ? static_cast<std::uint32_t>(payload) : request.transfer_length);
  put_le32(&bytes[16], request.timeout_ms);
  std::memcpy(&bytes[20], request.cdb, 12);  // command blocks are 12 bytes on this channel
  if (payload != 0) std::memcpy(&bytes[k_request_header], request.data.data(), payload);
  return bytes;
}

message_bytes encode(const scsi_reply& reply) {
  message_bytes bytes(k_reply_header + reply.data.size(), 0);
  std::memcpy(bytes.data(), k_magic, 4);
  bytes[4] = k_kind_scsi_reply;
  bytes[5] = reply.status;
  put_le32(&bytes[8], reply.sequence);
  put_le32(&bytes[12], reply.transferred);
  if (!reply.data.empty())
    std::memcpy(&bytes[k_reply_header], reply.data.data(), reply.data.size());
  return bytes;
}

bool decode(std::span<const std::uint8_t> bytes, scsi_request& out) {
  if (bytes.size() < k_request_header || !has_magic(bytes, k_kind_scsi_request)) return false;
  const std::uint8_t cdb_length = bytes[5];
  const std::uint8_t dir = bytes[6];
  // Bounding dir here keeps the later cast within the two enumerators.
  if (cdb_length == 0 || cdb_length > 12 || dir > 1) return false;
  const std::uint32_t length = get_le32(&bytes[12]);
  if (length > k_max_transfer) return false;
  const std::size_t payload = bytes.size() - k_request_header;
  // An out request must carry exactly the announced bytes, an in request none, so truncated or
  // overlong messages fail.
  if (dir == 0 ? payload != length : payload != 0) return false;
  out.dir = static_cast<direction>(dir);
  out.cdb_length = cdb_length;
  out.sequence = get_le32(&bytes[8]);
  out.transfer_length = length;
  out.timeout_ms = get_le32(&bytes[16]);
  // The field holds 16 bytes but the message supplies 12; clearing it keeps a reused object from
  // retaining an old tail.
  std::memset(out.cdb, 0, sizeof out.cdb);
  std::memcpy(out.cdb, &bytes[20], 12);
  out.data.assign(bytes.begin() + k_request_header, bytes.end());
  return true;
}

bool decode(std::span<const std::uint8_t> bytes, scsi_reply& out) {
  if (bytes.size() < k_reply_header || !has_magic(bytes, k_kind_scsi_reply)) return false;
  const std::uint32_t transferred = get_le32(&bytes[12]);
  const std::size_t payload = bytes.size() - k_reply_header;
  // A header-only reply may still report a nonzero count, so after decoding, data can be empty
  // while transferred is not.
  if (transferred > k_max_transfer || payload > transferred) return false;
  // Data out replies carry no payload; data in replies carry exactly what moved.
  if (payload != 0 && payload != transferred) return false;
  out.status = bytes[5];
  out.sequence = get_le32(&bytes[8]);
  out.transferred = transferred;
  out.data.assign(bytes.begin() + k_reply_header, bytes.end());
  return true;
}

std::string format_info(const token_info& info) {
  // One line per key: a line break inside a value would forge or hide other keys.
  auto value = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
  };
  char ids[40];
  static_cast<void>(std::snprintf(ids, sizeof ids, "vid=%04x\npid=%04x\n",
                                  static_cast<unsigned>(info.vid),
                                  static_cast<unsigned>(info.pid)));
  return "channel=" + value(info.channel) + "\n" + ids + "vendor=" + value(info.vendor) +
         "\nproduct=" + value(info.product) + "\nserial=" + value(info.serial) + "\n";
}

bool parse_info(std::string_view text, token_info& out) {
  token_info info;
  bool have_vid = false;
  bool have_pid = false;
  while (!text.empty()) {
    // Clamping npos to the text size lets a last line without a line break parse like the others.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // Splitting at the first equals sign lets a value contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    auto hex16 = [&](std::uint16_t& field) {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v, 16);
      // The whole value must be hex digits: 5a51 passes, while 0x5a51 stops at the x, 12345
      // exceeds 16 bits and an empty value fails.
      if (ec != std::errc() || ptr != value.data() + value.size() || v > 0xFFFF) return false;
      field = static_cast<std::uint16_t>(v);
      return true;
    };
    if (key == "channel") {
      info.channel = value;
    } else if (key == "vid") {
      // The last occurrence of a key wins, so a malformed repeat revokes an earlier valid one.
      have_vid = hex16(info.vid);
    } else if (key == "pid") {
      have_pid = hex16(info.pid);
    } else if (key == "vendor") {
      info.vendor = value;
    } else if (key == "product") {
      info.product = value;
    } else if (key == "serial") {
      info.serial = value;
    }
  }
  // Flags are needed because zero is an acceptable id; vendor, product and serial may be absent.
  if (info.channel.empty() || !have_vid || !have_pid) return false;
  out = std::move(info);
  return true;
}

}  // namespace zq5::cable

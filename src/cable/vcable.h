// SPDX-License-Identifier: Apache-2.0
// The "cable" between the library and a virtual token: one SOCK_SEQPACKET message per SCSI
// request and one per reply. The only code the library and zq5-vtoken share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/wiping_allocator.h"

namespace zq5::cable {

// Request:  magic "ZQC1" (4) | kind 0x01 (1) | cdb length (1) | direction (1) | 0 (1)
//           | sequence (4, LE) | transfer length (4, LE) | timeout ms (4, LE) | cdb (12)
//           | data out (transfer length bytes, direction out only); 32-byte header
// Reply:    magic "ZQC1" (4) | kind 0x81 (1) | SCSI status (1) | 0 (2)
//           | sequence (4, LE) | transferred (4, LE) | data in (transferred bytes, direction in
//           only); 16-byte header
// A reply carries the sequence number of its request; a reader drops replies to requests it
// already gave up on (a late answer after a time-out).
inline constexpr std::uint8_t k_magic[4] = {'Z', 'Q', 'C', '1'};
inline constexpr std::uint8_t k_kind_scsi_request = 0x01;
inline constexpr std::uint8_t k_kind_scsi_reply = 0x81;
inline constexpr std::size_t k_request_header = 32;
inline constexpr std::size_t k_reply_header = 16;
inline constexpr std::uint32_t k_max_transfer = 256 * 1024;
inline constexpr std::size_t k_max_message = k_request_header + k_max_transfer;

// Messages and their data carry command data (PIN blocks, keys) and answers (decrypted texts):
// their storage is wiped when released.
using message_bytes = memory::wiped_bytes;

enum class direction : std::uint8_t { out = 0, in = 1 };

inline constexpr std::uint8_t k_scsi_good = 0x00;
inline constexpr std::uint8_t k_scsi_check_condition = 0x02;

struct scsi_request {
  std::uint32_t sequence = 0;
  direction dir = direction::out;
  std::uint8_t cdb_length = 0;
  std::uint8_t cdb[16] = {};
  std::uint32_t transfer_length = 0;  // bytes sent (out) or wanted (in)
  std::uint32_t timeout_ms = 0;       // informational: how long the host waits
  message_bytes data;                 // data out
};

struct scsi_reply {
  std::uint32_t sequence = 0;
  std::uint8_t status = k_scsi_good;
  std::uint32_t transferred = 0;
  message_bytes data;  // data in; its size equals transferred
};

message_bytes encode(const scsi_request& request);
message_bytes encode(const scsi_reply& reply);
// Both return false for anything that is not a well-formed message of their kind.
bool decode(std::span<const std::uint8_t> bytes, scsi_request& out);
bool decode(std::span<const std::uint8_t> bytes, scsi_reply& out);

// A virtual token announces itself with two files in the virtual token directory:
// "<name>.sock" (its listening socket) and "<name>.info" (written first, then renamed into
// place), whose lines are key=value: channel=scsi, vid=5a51, pid=0005 (hex), vendor=ZELVAR,
// product=Q5 Token, serial=<serial number>. Removing the socket is an unplug.
inline constexpr std::string_view k_socket_suffix = ".sock";
inline constexpr std::string_view k_info_suffix = ".info";

struct token_info {
  std::string channel;  // "scsi"
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string vendor;
  std::string product;
  std::string serial;
};

std::string format_info(const token_info& info);
bool parse_info(std::string_view text, token_info& out);

}  // namespace zq5::cable

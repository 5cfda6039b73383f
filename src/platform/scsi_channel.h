// SPDX-License-Identifier: Apache-2.0
// SCSI pass-through to one CD-ROM-class device: a SCSI generic node (SG_IO) or a virtual
// token's socket, chosen by the locator part of the device path.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zq5::platform {

enum class scsi_direction : std::uint8_t { out = 0, in = 1 };

// A request that did not complete tells whether it can have reached the device: a command
// delivered once must never be issued again as if it had not been (a token would run it twice).
struct scsi_outcome {
  enum kind_t {
    completed,  // the device answered; status and transferred are valid
    timed_out,  // issued, but no answer within the time-out; the request was abandoned
    failed,     // issued, but the device went away or answered nonsense: its fate is unknown
    not_sent,   // the request never left: nothing reached the device
  } kind = failed;
  std::uint8_t scsi_status = 0;
  std::uint32_t transferred = 0;
};

class scsi_channel {
 public:
  virtual ~scsi_channel() = default;
  // One request: a command block of up to 16 bytes, data moving in the given direction
  // (length 0: no data phase). timeout_ms is never 0 here.
  virtual scsi_outcome execute(std::span<const std::uint8_t> cdb, scsi_direction direction,
                               std::uint8_t* data, std::uint32_t length,
                               std::uint32_t timeout_ms) = 0;
};

// Device paths are "<interface text>#@<locator>", the locator being "/dev/sgN" (or another
// SCSI node) or "vtoken:<socket path>".
inline constexpr std::string_view k_locator_separator = "#@";
std::string_view locator_of(std::string_view device_path);
std::string make_device_path(std::string_view interface_text, std::string_view locator);

// Opens the device the path's locator names. nullptr with *os_error set on failure. A virtual
// token is opened only when its socket file (not a symlink) and the process listening on it
// belong to the effective user or root (else EACCES), and the connection is waited for at most
// the SCSI default time-out (else ETIMEDOUT).
std::unique_ptr<scsi_channel> open_scsi_channel(std::string_view device_path, int* os_error);
// A channel over a duplicate (close-on-exec) of an already open descriptor (EXF_AddConnectedDev):
// the channel closes only its own copy, never the caller's descriptor. A socket is taken only
// when it keeps message boundaries and its peer runs as the effective user or root; otherwise
// nullptr.
std::unique_ptr<scsi_channel> adopt_scsi_channel(std::string_view device_path, std::intptr_t fd);

}  // namespace zq5::platform

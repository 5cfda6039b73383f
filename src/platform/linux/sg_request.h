// SPDX-License-Identifier: Apache-2.0
// One SCSI generic (SG_IO) request: building its header and reading its result, kept apart from
// the ioctl so that both can be checked without a device.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <span>

#include "platform/scsi_channel.h"

namespace zq5::platform::sg {

// The token's transport carries 12-byte command blocks; longer blocks keep their meaningful
// bytes within the first 12.
inline constexpr std::size_t k_cdb_length = 12;
inline constexpr std::size_t k_sense_length = 32;

// Host adapter results (host_status) that matter here.
inline constexpr std::uint16_t k_host_ok = 0x00;
inline constexpr std::uint16_t k_host_time_out = 0x03;
// Low nibble of driver_status; the high nibble holds retry suggestions.
inline constexpr std::uint16_t k_driver_mask = 0x0f;
inline constexpr std::uint16_t k_driver_ok = 0x00;
inline constexpr std::uint16_t k_driver_timeout = 0x06;
inline constexpr std::uint16_t k_driver_sense = 0x08;

// Storage the header points into; it must outlive the request.
struct request_buffers {
  std::uint8_t cdb[k_cdb_length] = {};
  std::uint8_t sense[k_sense_length] = {};
};

// Fills header for one request; false (nothing to issue) for a command block that is empty or
// longer than 16 bytes, or a data length without a buffer. Length 0 means no data phase.
bool build_sg_request(std::span<const std::uint8_t> cdb, scsi_direction direction,
                      std::uint8_t* data, std::uint32_t length, std::uint32_t timeout_ms,
                      request_buffers& buffers, sg_io_hdr_t& header);

// The outcome of a request that the ioctl accepted, from the header it returned. length is the
// data length the request asked for.
scsi_outcome decode_sg_result(const sg_io_hdr_t& header, std::uint32_t length);

}  // namespace zq5::platform::sg

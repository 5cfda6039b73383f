// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/sg_request.h"

#include <algorithm>
#include <cstring>

namespace zq5::platform::sg {

// Translates between a SCSI command and the header that the SG_IO ioctl takes, without doing any
// I/O itself. The header is filled before the ioctl and decoded after it into a timeout, a failure
// or a completed command. It only points into the caller's buffers and data, so both must stay in
// place until the ioctl returns.
bool build_sg_request(std::span<const std::uint8_t> cdb, scsi_direction direction,
                      std::uint8_t* data, std::uint32_t length, std::uint32_t timeout_ms,
                      request_buffers& buffers, sg_io_hdr_t& header) {
  if (cdb.empty() || cdb.size() > 16 || (length != 0 && data == nullptr)) return false;
  buffers = request_buffers{};
  // The command length sent is fixed, so a shorter command is followed by bytes of the fresh
  // buffer, not of an earlier request.
  std::memcpy(buffers.cdb, cdb.data(), std::min(cdb.size(), k_cdb_length));
  header = sg_io_hdr_t{};
  header.interface_id = 'S';
  header.cmd_len = static_cast<unsigned char>(k_cdb_length);
  header.cmdp = buffers.cdb;
  header.mx_sb_len = static_cast<unsigned char>(k_sense_length);
  header.sbp = buffers.sense;
  header.timeout = timeout_ms;
  if (length == 0) {
    header.dxfer_direction = SG_DXFER_NONE;
  } else {
    header.dxfer_direction = direction == scsi_direction::in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    header.dxfer_len = length;
    header.dxferp = data;
  }
  return true;
}

scsi_outcome decode_sg_result(const sg_io_hdr_t& header, std::uint32_t length) {
  scsi_outcome outcome;
  const std::uint16_t driver = header.driver_status & k_driver_mask;
  // Tested before the general check below, which would report a timeout as a plain failure.
  if (header.host_status == k_host_time_out || driver == k_driver_timeout) {
    outcome.kind = scsi_outcome::timed_out;
    return outcome;
  }
  // Sense data alone is no failure of the transport: the SCSI status tells the caller.
  if (header.host_status != k_host_ok || (driver != k_driver_ok && driver != k_driver_sense)) {
    outcome.kind = scsi_outcome::failed;
    return outcome;
  }
  outcome.kind = scsi_outcome::completed;
  outcome.scsi_status = header.status;
  if (length != 0 && header.dxfer_direction != SG_DXFER_NONE) {
    // resid is what did not move; a value outside [0, length] is nonsense and moves nothing.
    const int resid = header.resid;
    // With length 512, resid 112 gives 400; resid -1 or 600 gives 0.
    outcome.transferred =
        (resid < 0 || static_cast<std::uint32_t>(resid) > length) ? 0 : length - resid;
  }
  return outcome;
}

}  // namespace zq5::platform::sg

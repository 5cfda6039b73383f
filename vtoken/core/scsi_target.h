// SPDX-License-Identifier: Apache-2.0
// The mass-storage face of a virtual Q5 token: SCSI requests of the cable in, replies out.
//
//   zq5::vtoken::scsi_target target(config);              // memory-only token
//   zq5::cable::scsi_reply reply = target.handle(request);
//
// Commands: standard INQUIRY; FE 01 "ZUDEZEZEZ" (data out: framed command APDU, run at once);
// FE 02 "ZUDEZEZEZ" (data in: framed answer of the last command, as often as it is read, until
// the next command; the library reads a lost answer again instead of resending); F9 (maximum
// transfer, 4 bytes low byte first); FB m (mode byte: 1 cipher mode on, 0 off); FF 01 d k0 k1 k2 k3
// n0 n1 (bulk data out: whole 512-byte sectors, at most the maximum transfer, whose first n bytes
// the armed bulk key of algorithm k encrypts, d = 1, or decrypts, d = 0; cipher mode only); FF 02
// (bulk data in: the result, zero-filled to the sectors sent, read once). Frames are 0x12, length
// high, length low, payload; k and n are low byte first. Anything else, a malformed frame or
// transfer, or a direction that does not fit the command gets CHECK CONDITION.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cable/vcable.h"
#include "core/card_os.h"
#include "core/store.h"

namespace zq5::vtoken {

struct target_config {
  hardware_config hardware;
  token_content token;  // content of a memory-only token
  std::uint32_t max_transfer = 32768;
  std::string inquiry_vendor = "ZELVAR";     // 8 bytes in the INQUIRY answer
  std::string inquiry_product = "Q5 Token";  // 16 bytes
  std::string inquiry_revision = "1.00";     // 4 bytes
};

enum class cdb_kind { inquiry, apdu_out, answer_in, max_transfer, mode, bulk_out, bulk_in, other };
// What a command block asks for, judged by its bytes alone.
cdb_kind classify(const cable::scsi_request& request);

inline constexpr std::uint8_t k_frame_tag = 0x12;
inline constexpr std::uint8_t k_cipher_mode_off = 0;
inline constexpr std::uint8_t k_cipher_mode_on = 1;
inline constexpr std::uint8_t k_bulk_decrypt = 0;  // direction byte of bulk data out
inline constexpr std::uint8_t k_bulk_encrypt = 1;
inline constexpr std::size_t k_sector_size = 512;

class scsi_target {
 public:
  explicit scsi_target(const target_config& config);
  scsi_target(const target_config& config, std::unique_ptr<token_store> store);
  scsi_target(const scsi_target&) = delete;
  scsi_target& operator=(const scsi_target&) = delete;

  // One request, one reply with the request's sequence number. Never fails on any input.
  cable::scsi_reply handle(const cable::scsi_request& request);

  // Called for every command APDU that reached the card OS, with its answer (data, SW1 SW2).
  using apdu_observer =
      std::function<void(std::span<const std::uint8_t> apdu, std::span<const std::uint8_t> answer)>;
  void set_apdu_observer(apdu_observer observer) { observer_ = std::move(observer); }
  // Called for every request with its reply.
  using request_observer =
      std::function<void(const cable::scsi_request& request, const cable::scsi_reply& reply)>;
  void set_request_observer(request_observer observer) { request_observer_ = std::move(observer); }

  card_os& os() { return os_; }
  token_store& store() { return *store_; }
  std::uint8_t mode() const { return mode_; }
  // False once a framed command has been refused or before any command ran.
  bool has_answer() const { return has_answer_; }
  // True from an accepted bulk data out until its result is read.
  bool has_bulk_result() const { return !bulk_result_.empty(); }

 private:
  cable::scsi_reply inquiry(const cable::scsi_request& request);
  cable::scsi_reply apdu_out(const cable::scsi_request& request);
  cable::scsi_reply answer_in(const cable::scsi_request& request);
  cable::scsi_reply max_transfer(const cable::scsi_request& request);
  cable::scsi_reply set_mode(const cable::scsi_request& request);
  cable::scsi_reply bulk_out(const cable::scsi_request& request);
  cable::scsi_reply bulk_in(const cable::scsi_request& request);
  cable::scsi_reply dispatch(const cable::scsi_request& request);

  target_config config_;
  std::unique_ptr<token_store> store_;
  card_os os_;
  std::vector<std::uint8_t> answer_;  // the framed answer of the last command
  bool has_answer_ = false;
  std::uint8_t mode_ = k_cipher_mode_off;
  std::vector<std::uint8_t> bulk_result_;  // the sectors of the last bulk data out
  apdu_observer observer_;
  request_observer request_observer_;
};

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// A token on the mass-storage channel: command APDUs travel in vendor SCSI commands
// ("ZUDEZEZEZ" blocks) inside a 3-byte frame, through SCSI pass-through.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "device/device_base.h"
#include "memory/wiping_allocator.h"
#include "platform/scsi_channel.h"

namespace zq5::device {

// Results of one pass-through request.
enum pass_through_result : int {
  pt_ok = 0,
  pt_timed_out = 1,
  pt_wait_failed = 2,
  pt_scsi_status = 3,
  pt_nothing_moved = 4,
  pt_failed = 5,
  pt_not_sent = 6,  // the request never left: nothing reached the token
};

class device_winscsi : public device_base {
 public:
  using channel_opener =
      std::function<std::unique_ptr<platform::scsi_channel>(std::string_view path, int* error)>;

  explicit device_winscsi(std::string_view device_path);
  // Adopts a channel that is already open (EXF_AddConnectedDev, in-process tests).
  device_winscsi(std::string_view device_path, std::unique_ptr<platform::scsi_channel> channel);
  ~device_winscsi() override;

  int open() override;
  int close() override;
  int send(const std::uint8_t* bytes, std::uint32_t length) override;
  int receive(std::uint8_t* buffer, std::uint32_t* length) override;
  int write_cdb(const std::uint8_t* block, std::uint32_t block_length, const std::uint8_t* data,
                std::uint32_t length) override;
  int read_cdb(const std::uint8_t* block, std::uint32_t block_length, std::uint8_t* buffer,
               std::uint32_t* length) override;
  int is_gone() override;
  int query_max_transfer(std::uint32_t* value) override;
  int set_mode(std::uint8_t mode) override;
  // 0 with output_length the caller's length; 1 too long or the data out failed; 2 the data in
  // failed or brought fewer bytes than the caller's length. output_length always tells how many
  // bytes of the output came from the token.
  int sector_io(std::uint32_t algorithm, std::uint8_t direction, const std::uint8_t* data,
                std::uint32_t length, std::uint8_t* output, std::uint32_t* output_length) override;

  bool is_open() const override { return channel_ != nullptr; }
  std::uint32_t max_transfer() const { return max_transfer_; }

  // How open() reaches the channel; tests put an in-process token behind it.
  static void set_channel_opener(channel_opener opener);

  static constexpr std::uint32_t k_initial_timeout_ms = 120;
  static constexpr std::uint32_t k_bulk_buffer = 32768;
  static constexpr std::uint32_t k_presence_timeout_ms = 1000;

 private:
  int pass_through(const std::uint8_t* cdb, platform::scsi_direction direction, std::uint8_t* data,
                   std::uint32_t length, std::uint32_t* transferred);

  // Room for the frame of one exchange: used by one request at a time and wiped after it, so
  // no command or answer stays behind in it.
  std::span<std::uint8_t> frame_room(std::size_t n);

  std::unique_ptr<platform::scsi_channel> channel_;
  std::uint32_t max_transfer_ = 0;
  memory::wiped_bytes frame_;
};

// The vendor command blocks of this channel (12 bytes are sent).
using command_block = std::array<std::uint8_t, 12>;
inline constexpr command_block k_apdu_out_block = {0xFE, 0x01, 'Z', 'U', 'D', 'E',
                                                   'Z',  'E',  'Z', 'E', 'Z', 0x00};
inline constexpr command_block k_answer_in_block = {0xFE, 0x02, 'Z', 'U', 'D', 'E',
                                                    'Z',  'E',  'Z', 'E', 'Z', 0x00};

}  // namespace zq5::device

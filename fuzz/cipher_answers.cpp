// SPDX-License-Identifier: Apache-2.0
// Answers a token (or a lying driver) could give to the session-key, cipher and MAC commands
// and to the bulk channel's transfers, fed through the real device class, the command layer and
// the cipher workers: nothing may be written past a caller's buffer, and no call may report
// success without its handle or with more output than it announced.
//
// Input: records of [flags][len-hi][len-lo][payload...]; every data-in request of the channel
// (answer reads and bulk data in) takes the next record. Flags bit 0: the request fails; bit 1:
// the count reported is the payload's length even beyond the request.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "device/device_access.h"
#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "frame/handles.h"
#include "frame/token_turn.h"
#include "platform/scsi_channel.h"
#include "skf/mac.h"
#include "skf/session_key.h"
#include "skf/symmetric.h"

namespace {

using zq5::platform::scsi_direction;
using zq5::platform::scsi_outcome;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct reply {
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> payload;
};

class fake_channel : public zq5::platform::scsi_channel {
 public:
  explicit fake_channel(std::shared_ptr<std::deque<reply>> replies)
      : replies_(std::move(replies)) {}

  scsi_outcome execute(std::span<const std::uint8_t>, scsi_direction direction, std::uint8_t* data,
                       std::uint32_t length, std::uint32_t) override {
    if (direction == scsi_direction::out) return {scsi_outcome::completed, 0, length};
    if (replies_->empty()) return {scsi_outcome::failed, 0, 0};
    const reply r = std::move(replies_->front());
    replies_->pop_front();
    if ((r.flags & 1) != 0) return {scsi_outcome::failed, 0, 0};
    const std::size_t copied = std::min<std::size_t>(r.payload.size(), length);
    if (copied != 0) std::memcpy(data, r.payload.data(), copied);
    const auto claimed = static_cast<std::uint32_t>((r.flags & 2) != 0 ? r.payload.size() : copied);
    return {scsi_outcome::completed, 0, claimed};
  }

 private:
  std::shared_ptr<std::deque<reply>> replies_;
};

std::deque<reply> split(const std::uint8_t* data, std::size_t size) {
  std::deque<reply> replies;
  std::size_t at = 0;
  while (at < size && replies.size() < 64) {
    reply r;
    r.flags = data[at++];
    std::size_t length = 0;
    if (size - at >= 2) {
      length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
      at += 2;
    }
    const std::size_t take = std::min(length, size - at);
    r.payload.assign(data + at, data + at + take);
    at += take;
    replies.push_back(std::move(r));
  }
  return replies;
}

constexpr char k_path[] = "usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  zq5::frame::forget_turns();
  auto queue = std::make_shared<std::deque<reply>>(split(data, size));
  auto* device = static_cast<zq5::device::device_winscsi*>(
      zq5::device::manager().adopt(std::make_unique<zq5::device::device_winscsi>(
          k_path, std::make_unique<fake_channel>(queue))));
  device->set_pre_receive_pause_ms(0);
  auto* connection = new zq5::frame::device_connection("F");
  connection->connected = true;
  connection->max_transfer = 32768;
  zq5::device::bind_device(*connection, device);
  zq5::frame::registry().add(connection);
  std::uint32_t max_transfer = 0;
  static_cast<void>(device->query_max_transfer(&max_transfer));

  const BYTE key_value[32] = {1, 2, 3};
  HANDLE key = nullptr;
  if (zq5::skf::set_symm_key(zq5::frame::to_handle(connection->id), key_value, SGD_SM4_CBC, &key)) {
    check(key != nullptr);
    BLOCKCIPHERPARAM parameters{};
    parameters.IVLen = 16;
    parameters.PaddingType = 1;
    std::vector<BYTE> plain(5000, 0x5A);
    // Exactly as long as each call announced, so that the sanitizer sees a write past it.
    for (const bool encrypting : {true, false}) {
      if (!(encrypting ? zq5::skf::encrypt_init(key, parameters)
                       : zq5::skf::decrypt_init(key, parameters)))
        continue;
      ULONG needed = 0;
      if (!zq5::skf::encrypt_update(key, plain.data(), 4000, nullptr, &needed)) continue;
      std::vector<BYTE> out(needed);
      ULONG length = needed;
      const bool updated = encrypting ? static_cast<bool>(zq5::skf::encrypt_update(
                                            key, plain.data(), 4000, out.data(), &length))
                                      : static_cast<bool>(zq5::skf::decrypt_update(
                                            key, plain.data(), 4000, out.data(), &length));
      if (updated) check(length <= needed);
      ULONG final_needed = 0;
      if (!(encrypting ? zq5::skf::encrypt_final(key, nullptr, &final_needed)
                       : zq5::skf::decrypt_final(key, nullptr, &final_needed)))
        continue;
      std::vector<BYTE> last(final_needed);
      length = final_needed;
      if (encrypting ? zq5::skf::encrypt_final(key, last.data(), &length)
                     : zq5::skf::decrypt_final(key, last.data(), &length))
        check(length <= final_needed);
    }
    HANDLE mac = nullptr;
    if (zq5::skf::mac_init(key, &parameters, &mac)) {
      check(mac != nullptr);
      std::vector<BYTE> value(16);
      ULONG length = 16;
      if (zq5::skf::mac(mac, plain.data(), 3000, value.data(), &length)) check(length <= 16);
    }
  } else {
    check(key == nullptr);
  }
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  zq5::frame::forget_turns();
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// A token whose answers come from the fuzz input: [len-hi][len-lo][bytes...] per answer (data
// then SW1 SW2), handed out in the order the calls read them through the real SCSI frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "device/device_access.h"
#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "device/scsi_frame.h"
#include "frame/handles.h"
#include "frame/token_turn.h"
#include "platform/scsi_channel.h"

namespace zq5::fuzz {

using bytes = std::vector<std::uint8_t>;

// Stops the run on a broken promise, so that the fuzzer keeps the input.
inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

// At most `most` length-prefixed parts; a part cut by the end of the input is what is left.
inline std::deque<bytes> split(std::span<const std::uint8_t> data, std::size_t most) {
  std::deque<bytes> parts;
  std::size_t at = 0;
  while (at < data.size() && parts.size() < most) {
    if (data.size() - at < 2) {
      parts.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
      break;
    }
    const std::size_t length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    const std::size_t take = std::min(length, data.size() - at);
    parts.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
  }
  return parts;
}

// Commands go out; each answer read takes the next answer in its frame; anything else (the
// presence check) fails, so that a token that ran out of answers is gone at once.
class answering_channel : public platform::scsi_channel {
 public:
  explicit answering_channel(std::shared_ptr<std::deque<bytes>> answers)
      : answers_(std::move(answers)) {}

  platform::scsi_outcome execute(std::span<const std::uint8_t> cdb,
                                 platform::scsi_direction direction, std::uint8_t* data,
                                 std::uint32_t length, std::uint32_t) override {
    if (direction == platform::scsi_direction::out)
      return {platform::scsi_outcome::completed, 0, length};
    if (std::memcmp(cdb.data(), device::k_answer_in_block.data(), 12) != 0 || answers_->empty())
      return {platform::scsi_outcome::failed, 0, 0};
    const bytes answer = std::move(answers_->front());
    answers_->pop_front();
    bytes frame{device::scsi_frame::k_marker, static_cast<std::uint8_t>(answer.size() >> 8),
                static_cast<std::uint8_t>(answer.size())};
    frame.insert(frame.end(), answer.begin(), answer.end());
    const std::size_t copied = std::min<std::size_t>(frame.size(), length);
    std::memcpy(data, frame.data(), copied);
    return {platform::scsi_outcome::completed, 0, static_cast<std::uint32_t>(copied)};
  }

 private:
  std::shared_ptr<std::deque<bytes>> answers_;
};

// What the services find after connecting to the token and opening its application and
// container.
struct scripted_session {
  std::shared_ptr<std::deque<bytes>> answers;  // what is left of them
  device::device_base* device = nullptr;
  frame::device_connection* connection = nullptr;
  frame::application_object* app = nullptr;
  frame::container_object* container = nullptr;
};

// The token "F" answering from `data` (up to 64 answers), connected and registered, holding the
// application "APP" (id 1) with the container "K" (id 2); what an earlier run left is gone.
inline scripted_session open_scripted_session(const char* path,
                                              std::span<const std::uint8_t> data) {
  frame::registry().clear();
  device::manager().destroy_all();
  // Each input is one call: what it learnt about held tokens ends with it, as an export's frame
  // ends it (the list would otherwise grow with every input and keep the freed devices' locks).
  frame::forget_turns();
  auto answers = std::make_shared<std::deque<bytes>>(split(data, 64));
  scripted_session s;
  s.device = device::manager().adopt(
      std::make_unique<device::device_winscsi>(path, std::make_unique<answering_channel>(answers)));
  s.device->set_pre_receive_pause_ms(0);
  s.connection = new frame::device_connection("F");
  s.connection->connected = true;
  device::bind_device(*s.connection, s.device);
  frame::registry().add(s.connection);
  s.app = new frame::application_object();
  s.app->name = "APP";
  s.app->id = 1;
  s.connection->applications.append(s.app);
  s.container = new frame::container_object();
  s.container->name = "K";
  s.container->id = 2;
  s.container->application_id = 1;
  s.app->containers.append(s.container);
  return s;
}

}  // namespace zq5::fuzz

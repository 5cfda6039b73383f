// SPDX-License-Identifier: Apache-2.0
// Answers a token (or a lying driver) could give to the container, certificate and digest
// commands, fed through the real device class and command layer to the services: container
// lists, container information, certificate export pages, and hash and Z answers. Every caller
// buffer is exactly as long as the caller says, so that the sanitizer sees a write past it.
//
// Input: answers of [len-hi][len-lo][bytes...] (data then SW1 SW2), one per command in the
// order the calls send them; a short tail is the last answer.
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
#include "frame/result.h"
#include "platform/scsi_channel.h"
#include "skf/certificate.h"
#include "skf/container.h"
#include "skf/digest.h"

namespace {

using zq5::platform::scsi_direction;
using zq5::platform::scsi_outcome;
using bytes = std::vector<std::uint8_t>;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::deque<bytes> split(const std::uint8_t* data, std::size_t size) {
  std::deque<bytes> answers;
  std::size_t at = 0;
  while (at < size && answers.size() < 64) {
    if (size - at < 2) {
      answers.emplace_back(data + at, data + size);
      break;
    }
    const std::size_t length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    const std::size_t take = std::min(length, size - at);
    answers.emplace_back(data + at, data + at + take);
    at += take;
  }
  return answers;
}

// Commands go out; each answer read takes the next answer in its frame; anything else (the
// presence check) fails, so that a token that ran out of answers is gone at once.
class answering_channel : public zq5::platform::scsi_channel {
 public:
  explicit answering_channel(std::shared_ptr<std::deque<bytes>> answers)
      : answers_(std::move(answers)) {}

  scsi_outcome execute(std::span<const std::uint8_t> cdb, scsi_direction direction,
                       std::uint8_t* data, std::uint32_t length, std::uint32_t) override {
    if (direction == scsi_direction::out) return {scsi_outcome::completed, 0, length};
    if (std::memcmp(cdb.data(), zq5::device::k_answer_in_block.data(), 12) != 0 ||
        answers_->empty()) {
      return {scsi_outcome::failed, 0, 0};
    }
    const bytes answer = std::move(answers_->front());
    answers_->pop_front();
    bytes frame{zq5::device::scsi_frame::k_marker, static_cast<std::uint8_t>(answer.size() >> 8),
                static_cast<std::uint8_t>(answer.size())};
    frame.insert(frame.end(), answer.begin(), answer.end());
    const std::size_t copied = std::min<std::size_t>(frame.size(), length);
    std::memcpy(data, frame.data(), copied);
    return {scsi_outcome::completed, 0, static_cast<std::uint32_t>(copied)};
  }

 private:
  std::shared_ptr<std::deque<bytes>> answers_;
};

constexpr char k_path[] = "usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/fuzz-skf";

// A caller buffer of exactly `capacity` bytes for a call that reports its length.
template <typename Call>
void into_exact_buffer(Call call) {
  ULONG size = 0;
  if (!call(nullptr, &size).ok()) return;
  const ULONG capacity = size % 20000;
  std::vector<std::uint8_t> buffer(capacity);
  std::uint8_t spare = 0;
  ULONG length = capacity;
  const zq5::frame::result r = call(capacity != 0 ? buffer.data() : &spare, &length);
  if (r.ok()) check(length <= capacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace skf = zq5::skf;
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  auto answers = std::make_shared<std::deque<bytes>>(split(data, size));
  zq5::device::device_base* device =
      zq5::device::manager().adopt(std::make_unique<zq5::device::device_winscsi>(
          k_path, std::make_unique<answering_channel>(answers)));
  device->set_pre_receive_pause_ms(0);
  // Small pieces: the split paths run on small inputs.
  device->set_transfer_block(64);
  auto* connection = new zq5::frame::device_connection("F");
  connection->connected = true;
  zq5::device::bind_device(*connection, device);
  zq5::frame::registry().add(connection);
  auto* app = new zq5::frame::application_object();
  app->name = "APP";
  app->id = 1;
  connection->applications.append(app);
  auto* container = new zq5::frame::container_object();
  container->name = "K";
  container->id = 2;
  container->application_id = 1;
  app->containers.append(container);

  into_exact_buffer([&](BYTE* out, ULONG* length) {
    return skf::enum_container(app, reinterpret_cast<char*>(out), length);
  });
  BYTE type = 0;
  ULONG first = 0;
  ULONG second = 0;
  BYTE flag1 = 0;
  BYTE flag2 = 0;
  static_cast<void>(skf::get_container_info(container, &type, &first, &second, &flag1, &flag2));
  into_exact_buffer([&](BYTE* out, ULONG* length) {
    return skf::export_certificate(container, TRUE, out, length);
  });
  const bytes cert(150, 0x30);
  static_cast<void>(skf::import_certificate(container, FALSE, cert.data(), 150));

  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  BYTE id[] = "1234567812345678";
  for (const ULONG alg : {ULONG{SGD_SM3}, ULONG{0x80}}) {
    HANDLE digest = nullptr;
    if (!skf::digest_init(connection, alg, &key, id, 16, &digest).ok()) continue;
    const bytes message(130, 0x61);
    ULONG needed = 0;
    check(skf::digest(digest, message.data(), 10, nullptr, &needed).ok());
    check(needed != 0 && needed <= 64);
    std::vector<std::uint8_t> hash(needed);
    ULONG length = needed;
    if (skf::digest_update(digest, message.data(), 130).ok() &&
        skf::digest_final(digest, hash.data(), &length).ok()) {
      check(length <= needed);
    }
    // The session has ended either way: nothing more reaches the token through it.
    const std::size_t left = answers->size();
    length = needed;
    check(!skf::digest_final(digest, hash.data(), &length).ok());
    check(answers->size() == left);
    connection->digests.remove_if([](const zq5::frame::gm_sc_digest&) { return true; });
  }
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  return 0;
}

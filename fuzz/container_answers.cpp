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
#include "frame/token_turn.h"
#include "platform/scsi_channel.h"
#include "scripted_token.h"
#include "skf/certificate.h"
#include "skf/container.h"
#include "skf/digest.h"

namespace {

using zq5::fuzz::bytes;
using zq5::fuzz::check;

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
  const zq5::fuzz::scripted_session token =
      zq5::fuzz::open_scripted_session(k_path, std::span(data, size));
  // Small pieces: the split paths run on small inputs.
  token.device->set_transfer_block(64);
  zq5::frame::device_connection* connection = token.connection;
  HAPPLICATION app = zq5::frame::handle_of(*token.app);
  HCONTAINER container = zq5::frame::handle_of(*token.container);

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
    const std::size_t left = token.answers->size();
    length = needed;
    check(!skf::digest_final(digest, hash.data(), &length).ok());
    check(token.answers->size() == left);
    connection->digests.remove_if([](const zq5::frame::gm_sc_digest&) { return true; });
  }
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  zq5::frame::forget_turns();
  return 0;
}

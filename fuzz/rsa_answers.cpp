// SPDX-License-Identifier: Apache-2.0
// RSA from both sides. First byte even: answers a token (or a lying driver) could give to the
// RSA commands, fed through the real device class and command layer to every RSA service; each
// output buffer is exactly as large as the caller says, so that the sanitizer sees a write past
// it, and a reported length never exceeds the room. First byte odd: command APDUs to the card
// OS's RSA commands, on a token that holds an application with the user PIN verified and a
// container with RSA-1024 keys in both slots.
//
// Answers: [len-hi][len-lo][bytes...] (data then SW1 SW2), one per command in the order the
// calls send them. Commands: [len-hi][len-lo][APDU...].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "card_os_user.h"
#include "core/card_os.h"
#include "core/pin_crypto.h"
#include "core/rsa_keys.h"
#include "core/slot_keys.h"
#include "core/store.h"
#include "device/device_access.h"
#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "device/scsi_frame.h"
#include "frame/handles.h"
#include "frame/result.h"
#include "frame/token_turn.h"
#include "platform/scsi_channel.h"
#include "scripted_token.h"
#include "skf/public_key_export.h"
#include "skf/rsa.h"
#include "skf/session_key_import.h"

namespace {

using zq5::fuzz::bytes;
using zq5::fuzz::check;

constexpr char k_path[] = "usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/fuzz-rsa";
// The symmetric algorithm value that selects the triple-DES import form.
constexpr ULONG k_triple_des_form = 0x1002;

// An output buffer of exactly `room` bytes (a null pointer when room is 0 and the call may
// ask for the length), and the check that what the call reports fits it.
struct exact_output {
  explicit exact_output(ULONG room) : bytes_(room), length(room) {}
  BYTE* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
  void fits(const zq5::frame::result& r) const {
    if (r.ok() && !bytes_.empty()) check(length <= bytes_.size());
  }
  bytes bytes_;
  ULONG length;
};

// The room an output gets: from the fuzzer's choice byte, spread over the lengths that matter.
ULONG room_from(std::uint8_t choice) {
  static constexpr ULONG k_rooms[] = {0, 1, 2, 16, 24, 127, 128, 129, 255, 256, 257, 512};
  return k_rooms[choice % std::size(k_rooms)];
}

void library_side(std::span<const std::uint8_t> data) {
  namespace skf = zq5::skf;
  if (data.empty()) return;
  const std::uint8_t choice = data[0];
  data = data.subspan(1);
  const zq5::fuzz::scripted_session token = zq5::fuzz::open_scripted_session(k_path, data);
  zq5::frame::device_connection* connection = token.connection;
  HCONTAINER container = zq5::frame::handle_of(*token.container);

  RSAPUBLICKEYBLOB key{};
  key.AlgID = SGD_RSA;
  key.BitLen = (choice & 0x80) != 0 ? 2048 : 1024;
  std::memset(key.Modulus, 0xC5, sizeof(key.Modulus));
  key.PublicExponent[1] = 1;
  key.PublicExponent[3] = 1;
  RSAPRIVATEKEYBLOB private_key{};
  private_key.AlgID = SGD_RSA;
  private_key.BitLen = key.BitLen;
  std::memset(private_key.Modulus, 0xC5, sizeof(private_key.Modulus));
  private_key.PublicExponent[3] = 3;
  const ULONG room = room_from(choice >> 1);
  const bytes message(100, 0x4D);
  const bytes block(key.BitLen / 8, 0x3C);

  static_cast<void>(skf::gen_rsa_key_pair(container, key.BitLen, &key));
  {
    // The four import forms: plain, triple-DES, the blob the token decrypts, enveloped DER.
    const bytes wrapped(key.BitLen / 8, 0x11);
    const bytes plain_blob(sizeof(RSAPRIVATEKEYBLOB), 0x22);
    const bytes sealed_blob(1168, 0x33);
    const bytes sealed_der(640, 0x44);
    static_cast<void>(skf::import_rsa_key_pair(container, 0, nullptr, 0, plain_blob.data(),
                                               static_cast<ULONG>(plain_blob.size())));
    static_cast<void>(skf::import_rsa_key_pair(container, k_triple_des_form, wrapped.data(),
                                               static_cast<ULONG>(wrapped.size()),
                                               sealed_der.data(), 640));
    static_cast<void>(skf::import_rsa_key_pair(container, SGD_SM4_ECB, wrapped.data(),
                                               static_cast<ULONG>(wrapped.size()),
                                               sealed_blob.data(), 1168));
    static_cast<void>(skf::import_rsa_key_pair(container, SGD_SM4_CBC, wrapped.data(),
                                               static_cast<ULONG>(wrapped.size()),
                                               sealed_der.data(), 640));
    static_cast<void>(skf::import_plain_rsa_key_pair(container, &private_key));
  }
  {
    exact_output signature(room);
    signature.fits(
        skf::rsa_sign_data(container, message.data(), 35, signature.data(), &signature.length));
    exact_output again(room);
    again.fits(skf::rsa_sign_ex(container, 1, SGD_SHA256, message.data(), 100, again.data(),
                                &again.length));
  }
  static_cast<void>(skf::rsa_verify(connection, &key, message.data(), 35, block.data(),
                                    static_cast<ULONG>(block.size())));
  static_cast<void>(skf::ext_rsa_verify(connection, &key, SGD_SM3, message.data(), 100,
                                        block.data(), static_cast<ULONG>(block.size())));
  static_cast<void>(skf::rsa_verify_ex(container, 0, SGD_SHA1, message.data(), 100, block.data(),
                                       static_cast<ULONG>(block.size())));
  {
    exact_output wrapped(room);
    HANDLE session = nullptr;
    const auto r = skf::rsa_export_session_key(container, SGD_SM4_ECB, &key, wrapped.data(),
                                               &wrapped.length, &session);
    wrapped.fits(r);
    if (r.ok()) {
      exact_output again(room_from(choice >> 4));
      again.fits(skf::rsa_export_session_key_by_handle(session, &key, again.data(), &again.length));
    }
  }
  using slot_call = zq5::frame::result (*)(HCONTAINER, ULONG, const BYTE*, ULONG, BYTE*, ULONG*);
  for (const slot_call call : {skf::rsa_encrypt, skf::rsa_decrypt, skf::rsa_public_operation,
                               skf::rsa_private_operation}) {
    exact_output out(room);
    const bool raw = call == skf::rsa_public_operation || call == skf::rsa_private_operation;
    out.fits(call(container, choice & 1, raw ? block.data() : message.data(),
                  raw ? static_cast<ULONG>(block.size()) : 40, out.data(), &out.length));
  }
  {
    exact_output out(room);
    out.fits(skf::ext_rsa_pub_key_operation(
        connection, &key, block.data(), static_cast<ULONG>(block.size()), out.data(), &out.length));
    exact_output encrypted(room);
    encrypted.fits(skf::ext_rsa_encrypt(connection, &key, message.data(), 40, encrypted.data(),
                                        &encrypted.length));
    exact_output raw(room);
    raw.fits(skf::ext_rsa_pri_key_operation(connection, &private_key, block.data(),
                                            static_cast<ULONG>(block.size()), raw.data(),
                                            &raw.length));
  }
  static_cast<void>(skf::gen_ext_rsa_key(connection, key.BitLen, &private_key));
  {
    // The public key of an RSA container, and a session key wrapped for it.
    exact_output exported(room_from(choice >> 3) + (choice & 0x40 ? 12 : 0));
    exported.fits(skf::export_public_key(container, choice & 1, exported.data(), &exported.length));
    HANDLE imported = nullptr;
    static_cast<void>(skf::import_session_key(container, SGD_SM4_ECB, block.data(),
                                              static_cast<ULONG>(block.size()), &imported));
  }
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  zq5::frame::forget_turns();
}

void token_side(std::span<const std::uint8_t> data) {
  using namespace zq5::vtoken;
  // The container's keys go into the store directly, once; each input gets a new card OS on
  // the store as prepared, with the user PIN verified again.
  static zq5::fuzz::prepared_token token(
      [] {
        hardware_config hardware;
        hardware.rsa_key_pool = true;  // key generation from the pool keeps each run quick
        return hardware;
      }(),
      [](card_os& os, token_store& store) {
        const container_record container = zq5::fuzz::user_container(os, store);
        for (const bool sign : {true, false}) {
          const pkey_ptr key = rsa_generate(1024, true);
          if (!key || store_slot_key(store, container.id, sign, key.get()) != store_status::ok)
            std::abort();
        }
      });
  card_os os(token.hardware(), token.rewound());
  zq5::fuzz::verify_user_pin(os);
  zq5::fuzz::execute_all(os, token.hardware(), data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0)
    library_side(rest);
  else
    token_side(rest);
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// SM2 from both sides. First byte even: answers a token (or a lying driver) could give to the
// SM2 commands, fed through the real device class and command layer to the services; every
// output blob and buffer is exactly as large as the caller says, so that the sanitizer sees a
// write past it. First byte odd: command APDUs to the card OS's SM2 commands, on a token that
// holds an application with the user PIN verified and a container with SM2 keys in both slots.
//
// Answers: [len-hi][len-lo][bytes...] (data then SW1 SW2), one per command in the order the
// calls send them. Commands: [len-hi][len-lo][APDU...].
#include <openssl/evp.h>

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
#include "skf/session_key_import.h"
#include "skf/sm2.h"

namespace {

using zq5::fuzz::bytes;
using zq5::fuzz::check;

constexpr char k_path[] = "usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/fuzz-sm2";

// A ciphertext blob with room for exactly n bytes of C2 and nothing more.
struct exact_cipher {
  explicit exact_cipher(std::size_t n)
      : storage(std::make_unique<std::uint8_t[]>(offsetof(ECCCIPHERBLOB, Cipher) + n)), room(n) {}
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(storage.get()); }
  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t room;
};

void library_side(std::span<const std::uint8_t> data) {
  namespace skf = zq5::skf;
  const zq5::fuzz::scripted_session token = zq5::fuzz::open_scripted_session(k_path, data);
  zq5::frame::device_connection* connection = token.connection;
  HCONTAINER container = zq5::frame::handle_of(*token.container);

  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  ECCPRIVATEKEYBLOB private_key{};
  private_key.BitLen = 256;
  ECCSIGNATUREBLOB signature{};
  const bytes digest(32, 0x5A);
  static_cast<void>(skf::gen_ecc_key_pair(container, SGD_SM2, &key));
  static_cast<void>(skf::ecc_sign_data(container, digest.data(), 32, &signature));
  static_cast<void>(skf::ecc_sign_data_ex(container, 0, digest.data(), 32, &signature));
  static_cast<void>(skf::ecc_verify(connection, &key, digest.data(), 32, &signature));
  {
    ULONG size = 0;
    if (skf::export_public_key(container, TRUE, nullptr, &size).ok()) {
      const ULONG capacity = size % 300;
      std::vector<std::uint8_t> buffer(capacity);
      std::uint8_t spare = 0;
      ULONG length = capacity;
      if (skf::export_public_key(container, TRUE, capacity != 0 ? buffer.data() : &spare, &length)
              .ok())
        check(length <= capacity);
    }
  }
  const bytes plain(40, 0x70);
  {
    exact_cipher cipher(plain.size());
    if (skf::ext_ecc_encrypt(connection, &key, plain.data(), 40, cipher.get()).ok())
      check(cipher.get()->CipherLen == 40);
  }
  {
    exact_cipher cipher(16);
    std::memset(cipher.get(), 0, offsetof(ECCCIPHERBLOB, Cipher) + 16);
    cipher.get()->CipherLen = 16;
    std::uint8_t out[16];
    ULONG length = sizeof(out);
    if (skf::ecc_decrypt(container, 0, skf::k_ecc_prv_key_decrypt_max, cipher.get(), out, &length)
            .ok())
      check(length <= sizeof(out));
    length = sizeof(out);
    if (skf::ext_ecc_decrypt(connection, &private_key, cipher.get(), out, &length).ok())
      check(length <= sizeof(out));
    HANDLE imported = nullptr;
    static_cast<void>(skf::import_session_key(container, SGD_SM4_ECB,
                                              reinterpret_cast<const BYTE*>(cipher.get()),
                                              offsetof(ECCCIPHERBLOB, Cipher) + 16, &imported));
  }
  {
    exact_cipher cipher(64);
    HANDLE session = nullptr;
    if (skf::ecc_export_session_key(container, SGD_SM4_ECB, &key, cipher.get(), &session).ok()) {
      check(cipher.get()->CipherLen <= 64);
      exact_cipher again(64);
      if (skf::ecc_export_session_key_by_handle(session, &key, again.get()).ok())
        check(again.get()->CipherLen <= 64);
    }
  }
  static_cast<void>(skf::gen_ext_ecc_key_pair(connection, &key, &private_key));
  static_cast<void>(skf::ext_ecc_sign(connection, &private_key, digest.data(), 32, &signature));
  HANDLE agreement = nullptr;
  ECCPUBLICKEYBLOB temporary{};
  const BYTE id[] = {'A', 'B'};
  if (skf::generate_agreement_data(container, SGD_SM4_ECB, &temporary, id, 2, &agreement).ok()) {
    HANDLE agreed = nullptr;
    static_cast<void>(skf::generate_key_with_ecc(agreement, &key, &temporary, id, 2, &agreed));
  }
  HANDLE responder = nullptr;
  static_cast<void>(skf::generate_agreement_data_and_key(container, SGD_SM4_ECB, &key, &key,
                                                         &temporary, id, 2, id, 2, &responder));
  zq5::frame::registry().clear();
  zq5::device::manager().destroy_all();
  zq5::frame::forget_turns();
}

void token_side(std::span<const std::uint8_t> data) {
  using namespace zq5::vtoken;
  // The container's keys go into the store directly, once; each input gets a new card OS on
  // the store as prepared, with the user PIN verified again.
  static zq5::fuzz::prepared_token token(hardware_config{}, [](card_os& os, token_store& store) {
    const container_record container = zq5::fuzz::user_container(os, store);
    for (const bool sign : {true, false}) {
      const pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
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

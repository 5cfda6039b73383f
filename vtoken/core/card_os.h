// SPDX-License-Identifier: Apache-2.0
// The virtual token's card operating system: one command APDU in, answer data and SW1 SW2 out.
#pragma once

#include <zelvar_q5/skf_types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/apdu.h"
#include "core/bulk_cipher.h"
#include "core/digest_state.h"
#include "core/session_keys.h"
#include "core/slot_keys.h"
#include "core/store.h"

namespace zq5::vtoken {

// What the token's hardware and firmware fix: reported in the device record, never stored.
struct hardware_config {
  std::uint8_t version_major = 1;  // record offsets 0 and 2
  std::uint8_t version_minor = 0;
  std::uint8_t hw_major = 2;
  std::uint8_t hw_minor = 0;
  // Firmware below 1.82 (minor 0x52) cannot compute the SM2 identity digest itself.
  std::uint8_t fw_major = 2;
  std::uint8_t fw_minor = 0;
  std::uint32_t alg_sym_cap = SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_CFB | SGD_SM4_OFB | SGD_SM4_MAC;
  std::uint32_t alg_asym_cap = SGD_RSA | SGD_SM2 | SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3;
  std::uint32_t alg_hash_cap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
  std::uint32_t devauth_alg_id = SGD_SM4_ECB;
  std::uint16_t max_buffer = 2048;  // largest command data and answer the token takes
  std::uint16_t option_flags = 0x0001;
  std::uint16_t second_word = 0x0002;
  // Names per page of "EnumApplication" and "EnumFiles"; a page is also cut to fit the answer.
  std::uint16_t list_page_names = 16;
  std::uint16_t max_applications = 64;
  std::uint16_t max_files_per_application = 256;
  std::uint16_t max_containers_per_application = 64;
  // RSA key pairs come from a built-in pool of pre-generated keys instead of being generated:
  // for tests, which would otherwise wait for prime searches.
  bool rsa_key_pool = false;
};

inline constexpr std::size_t k_device_info_size = 288;
inline constexpr std::size_t k_short_info_size = 68;

// The 288-byte record of "GetDevInfo" as the token answers it: capability words low byte
// first, the space, buffer and flag words big-endian.
std::array<std::uint8_t, k_device_info_size> build_device_info(const hardware_config& hardware,
                                                               const token_content& content);
// The 68 bytes of "GetShortDevInfo": label (32), serial number (32), hardware version major
// and minor, firmware version major and minor.
std::array<std::uint8_t, k_short_info_size> build_short_info(const hardware_config& hardware,
                                                             const token_content& content);

class card_os {
 public:
  // The store must outlive the card OS; every change of persistent content goes through it.
  card_os(const hardware_config& hardware, token_store& store);

  // Runs one command. The result is the answer data followed by SW1 SW2; errors are status
  // words with no data. Never fails on any input.
  std::vector<std::uint8_t> execute(std::span<const std::uint8_t> apdu);

  const hardware_config& hardware() const { return hardware_; }
  token_store& store() { return store_; }
  // Set by a successful "DevAuth" since the token started; cleared by a wrong cryptogram.
  bool device_authenticated() const { return device_authenticated_; }
  // A key armed straight into the bulk cipher channel (tests of the channel alone); the cipher
  // Init commands arm the channel with their own key instead.
  bulk_cipher& bulk() {
    channel_ = &bulk_;
    channel_encrypts_ = -1;
    return bulk_;
  }
  // What the bulk channel runs through: the key of the last "EncryptInit" or "DecryptInit"
  // until its Final or destruction, or the key armed through bulk(); nullptr when none.
  bulk_cipher* bulk_channel() { return channel_; }
  // Whether a bulk transfer in that direction may use the channel: an Init fixes it.
  bool bulk_direction_allowed(bool encrypt) const {
    return channel_encrypts_ < 0 || channel_encrypts_ == (encrypt ? 1 : 0);
  }
  // Whether a PIN of the application has been verified since the token started (and not
  // since cleared by "ClearSecureState", a wrong PIN or the application's deletion).
  bool pin_verified(std::uint16_t app, pin_type type) const;

 private:
  struct response {
    std::vector<std::uint8_t> data;
    std::uint16_t sw;
  };
  using handler = response (card_os::*)(const command_apdu&);
  struct route {
    std::uint8_t cla;
    std::uint8_t ins;
    handler run;
  };
  static const route k_routes[];

  static response status(std::uint16_t sw) { return {{}, sw}; }
  std::uint32_t max_answer() const { return hardware_.max_buffer - 2u; }

  response get_info(const command_apdu& c);
  response set_text(const command_apdu& c);
  response gen_random(const command_apdu& c);
  response dev_auth(const command_apdu& c);
  response change_devauth_key(const command_apdu& c);
  response get_fs_max_cap(const command_apdu& c);
  response read_oem(const command_apdu& c);
  response write_oem(const command_apdu& c);

  // Applications (card_os_applications.cpp).
  response create_application(const command_apdu& c);
  response enum_applications(const command_apdu& c);
  response delete_application(const command_apdu& c);
  response open_application(const command_apdu& c);
  response close_application(const command_apdu& c);

  // PINs and the security state (card_os_pins.cpp).
  response get_pin_info(const command_apdu& c);
  response verify_pin(const command_apdu& c);
  response change_pin(const command_apdu& c);
  response unblock_pin(const command_apdu& c);
  response clear_secure_state(const command_apdu& c);
  // Every check of a PIN cryptogram first spends a try, written to the store before anything
  // is compared (false: the store could not record it, and the check must not run). `app` is
  // the record as read before the try was spent.
  bool spend_try(const application_record& app, pin_type type);
  // The answer to a wrong cryptogram once its try is spent: 63Cx with the tries left.
  response wrong_pin(const application_record& app, pin_type type);
  // The answer when the store cannot record a try or its return: refused, nothing compared or
  // nothing granted, and the PIN's verified state ended.
  response unrecorded_check(const application_record& app, pin_type type);
  // Gives a PIN back its full tries after a right cryptogram.
  bool restore_tries(const application_record& app, pin_type type);
  // Gives back only the spent try: the PIN matched, but the command is refused for its data.
  bool give_back_try(const application_record& app, pin_type type);

  // Files (card_os_files.cpp).
  response create_file(const command_apdu& c);
  response delete_file(const command_apdu& c);
  response enum_files(const command_apdu& c);
  response get_file_info(const command_apdu& c);
  response read_file(const command_apdu& c);
  response write_file(const command_apdu& c);
  // Whether the security state of the application satisfies an access-rights value.
  bool allowed(std::uint16_t app, std::uint32_t rights) const;

  // Session keys, ciphers and MACs (card_os_session_keys.cpp).
  response open_reserved_application();
  response open_reserved_container(const command_apdu& c);
  response set_session_key(const command_apdu& c);
  response destroy_session_key(const command_apdu& c);
  response cipher_init(const command_apdu& c);
  response cipher_update(const command_apdu& c);
  response cipher_final(const command_apdu& c);
  response mac_init(const command_apdu& c);
  response mac_update(const command_apdu& c);
  response mac_final(const command_apdu& c);
  bool container_known(std::uint16_t app, std::uint16_t cont);
  // The key the first six data bytes name (app, cont, key), or nullptr.
  session_key* addressed_key(std::span<const std::uint8_t> data);
  // Ends the key's cipher operation and takes it off the bulk channel.
  void end_cipher(session_key& key);
  // Containers (card_os_containers.cpp).
  response create_container(const command_apdu& c);
  response open_container(const command_apdu& c);
  response close_container(const command_apdu& c);
  response enum_containers(const command_apdu& c);
  response delete_container(const command_apdu& c);
  response get_container_info(const command_apdu& c);

  // Certificates (card_os_certificates.cpp).
  response import_certificate(const command_apdu& c);
  response set_zfs_cursor(const command_apdu& c);
  response export_certificate(const command_apdu& c);
  response delete_certificate(const command_apdu& c);

  // Digests (card_os_digest.cpp).
  response digest_init(const command_apdu& c);
  response digest(const command_apdu& c);
  response digest_update(const command_apdu& c);
  response digest_final(const command_apdu& c);
  bool computes_identity_digest() const;

  // The external key pair commands (C0 80, 82, 84) serve both algorithms: P1 1 names the RSA
  // pair, anything else goes to the SM2 handlers, which take P1 2 and refuse the rest.
  response gen_ext_key_pair_for(const command_apdu& c);
  response export_ext_public_key_for(const command_apdu& c);
  response import_ext_key_to_ram_for(const command_apdu& c);

  // RSA key pairs and operations (card_os_rsa.cpp).
  response gen_rsa_key_pair(const command_apdu& c);
  response rsa_import_chain(const command_apdu& c);
  response rsa_sign(const command_apdu& c);
  response rsa_verify(const command_apdu& c);
  response rsa_export_session_key(const command_apdu& c);
  response ext_rsa_public(const command_apdu& c);
  response rsa_slot_operation(const command_apdu& c);
  response gen_ext_rsa_key_pair(const command_apdu& c);
  response export_ext_rsa_pub_key(const command_apdu& c);
  response import_ext_rsa_to_ram(const command_apdu& c);
  response rsa_ram_operation(const command_apdu& c);
  response rsa_import_blob(std::span<const std::uint8_t> blob);
  response rsa_import_wrapped();
  response rsa_store(std::uint16_t app, std::uint16_t cont, bool sign, EVP_PKEY* key);
  // The container the data's first four bytes name (app, cont); a private-key use also needs the
  // user PIN. nullopt with the status word to answer otherwise.
  std::optional<container_record> rsa_container(std::span<const std::uint8_t> data,
                                                bool private_use, std::uint16_t& status_word);
  pkey_ptr rsa_slot_key(std::uint16_t cont, bool sign, std::uint16_t& status_word);
  static bool rsa_chain_command(const command_apdu& c);
  void drop_rsa_chain();
  // SM2 key pairs and operations, public key export, wrapped session keys (card_os_sm2.cpp).
  response gen_ecc_key_pair(const command_apdu& c);
  response import_ecc_key_pair(const command_apdu& c);
  response ecc_sign_data(const command_apdu& c);
  response ecc_verify(const command_apdu& c);
  response ext_ecc_encrypt(const command_apdu& c);
  response ecc_pri_decrypt(const command_apdu& c);
  response ecc_export_session_key(const command_apdu& c);
  response ecc_export_session_key_ex(const command_apdu& c);
  response import_session_key(const command_apdu& c);
  response export_public_key(const command_apdu& c);
  response import_ext_ecc_key_pair(const command_apdu& c);
  response gen_ext_key_pair(const command_apdu& c);
  response export_ext_public_key(const command_apdu& c);
  response import_ext_key_to_ram(const command_apdu& c);
  response ecc_operation(const command_apdu& c);
  response generate_agreement_data(const command_apdu& c);
  response generate_agreement_data_and_key(const command_apdu& c);
  response generate_key_with_ecc(const command_apdu& c);
  // The container that the first four data bytes name (app, cont), with the user PIN verified
  // when the command uses a private key; a status word other than 9000 when not.
  response slot_container(const command_apdu& c, bool needs_pin, container_record& out);
  // Stores an SM2 key pair into a slot; refused while the other slot holds an RSA key.
  response store_sm2_key(const container_record& container, bool sign, EVP_PKEY* key);

  // The most bytes a list page may answer: the buffer, and Le when the command has one.
  std::size_t list_limit(const command_apdu& c) const;

  hardware_config hardware_;
  token_store& store_;
  std::vector<std::uint8_t> challenge_;         // last "GenRandom" output for device authentication
  std::vector<std::uint8_t> remote_challenge_;  // last "GenRandom" P1 = 1, for a remote unblock
  bool device_authenticated_ = false;
  bulk_cipher bulk_;
  bulk_cipher* channel_ = nullptr;
  int channel_encrypts_ = -1;  // 1 encrypt, 0 decrypt, -1 either
  session_key_table session_keys_;
  // Verified PINs per application: bit 0 the administrator PIN, bit 1 the user PIN. Kept in
  // memory only: a restart ends every security state, as a power cycle does.
  std::map<std::uint16_t, std::uint8_t> verified_;
  // Where the next page of an enumeration starts; any other command ends the enumeration.
  struct list_cursor {
    bool active = false;
    std::uint8_t ins = 0;
    std::uint16_t p1p2 = 0;
    std::uint16_t after_id = 0;
    std::string after_name;
    std::uint16_t app = 0;  // the application whose containers are listed
  };
  list_cursor cursor_;
  // A certificate arriving in a command chain: kept in memory until its last piece brings
  // exactly the length the header announced, and only then stored. Any other command, a piece
  // too many bytes long or a short chain discards it, so no half certificate is ever stored.
  struct certificate_chain {
    bool active = false;
    std::uint16_t container = 0;
    bool sign = false;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;
  };
  certificate_chain chain_;
  // The read position of the paged certificate export: set by "SetzFSCursor", moved by each page
  // of one certificate; any other command resets it to the start.
  struct export_cursor {
    std::uint32_t position = 0;
    bool bound = false;  // the position belongs to the certificate below
    std::uint16_t container = 0;
    bool sign = false;
  };
  export_cursor export_;
  // The external SM2 key pair: the last one generated (for its public key), and the one loaded
  // into working memory for "ECCOperation". Never stored.
  pkey_ptr ext_sm2_;
  pkey_ptr ram_sm2_;
  // The one digest state; other commands leave it alone.
  digest_state digest_;
  // A key-pair import arriving in a command chain (or the first half of a working-memory key):
  // kept in memory until its last piece makes it whole; any other command discards it.
  struct rsa_import {
    bool active = false;
    std::uint8_t ins = 0;
    std::uint16_t app = 0;
    std::uint16_t container = 0;
    bool sign = false;
    std::uint32_t algorithm = 0;
    std::vector<std::uint8_t> wrapped;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;
  };
  rsa_import rsa_chain_;
  // The working-memory key pair of the external-key commands, until replaced or the token stops.
  pkey_ptr ram_rsa_key_;
};

}  // namespace zq5::vtoken

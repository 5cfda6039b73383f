// SPDX-License-Identifier: Apache-2.0
// Stateless command builders, one object per command family; each builder returns an owned
// command with its data, Le and time-out set as the token expects.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "apdu/apdu_command.h"

namespace zq5::apdu {

// Answer sizes of the fixed records.
inline constexpr std::uint32_t k_device_record_size = 288;
inline constexpr std::uint32_t k_short_info_size = 68;
inline constexpr std::uint32_t k_capacity_size = 4;
inline constexpr std::uint32_t k_open_answer_size = 10;
inline constexpr std::uint32_t k_pin_info_size = 3;
inline constexpr std::uint32_t k_file_info_size = 12;
inline constexpr std::uint32_t k_container_id_size = 2;
inline constexpr std::uint32_t k_container_info_size = 11;
// A page of "ExportCertificate": the host's page buffer.
inline constexpr std::uint32_t k_certificate_page_size = 2048;
// The longest hash a token answers.
inline constexpr std::uint32_t k_max_digest_size = 64;

// Device information, device authentication, labels, random numbers.
class device_builder {
 public:
  command_ptr get_dev_info() const;
  command_ptr get_short_dev_info() const;
  command_ptr set_label(std::string_view label) const;
  command_ptr dev_auth(std::uint8_t p2, std::span<const std::uint8_t> data) const;
  command_ptr change_dev_auth_key(std::span<const std::uint8_t> key) const;
  command_ptr gen_random(std::uint32_t length, bool remote_unblock = false) const;
};

// Vendor maintenance commands (CLA C0).
class vendor_builder {
 public:
  command_ptr get_fs_max_cap() const;
  command_ptr read_oem_info(std::uint16_t offset, std::uint32_t length) const;
};

// What a session key, cipher or MAC command names first: application, container, key.
struct key_address {
  std::uint16_t application = 0;
  std::uint16_t container = 0;
  std::uint16_t key = 0;
};

inline constexpr std::uint32_t k_key_id_size = 2;
inline constexpr std::uint32_t k_plain_key_field = 32;
inline constexpr std::uint32_t k_mac_answer_max = 16;

// Session keys and symmetric ciphers.
class cipher_builder {
 public:
  command_ptr destroy_session_key(std::uint32_t application, std::uint32_t container,
                                  std::uint32_t key) const;
  // "SetSessionKey": INS 10 generates the key on the token; INS 12 takes the value, in a field
  // of 32 bytes, zero-filled.
  command_ptr generate_session_key(std::uint16_t application, std::uint16_t container,
                                   std::uint32_t algorithm) const;
  command_ptr set_session_key(std::uint16_t application, std::uint16_t container,
                              std::uint32_t algorithm, std::span<const std::uint8_t> value) const;
  // "EncryptInit", "DecryptInit", "MacInit": parameters are the wire form of the cipher
  // parameters (IV length, IV, padding type, feedback bits).
  command_ptr encrypt_init(const key_address& key, std::span<const std::uint8_t> parameters) const;
  command_ptr decrypt_init(const key_address& key, std::span<const std::uint8_t> parameters) const;
  command_ptr mac_init(const key_address& key, std::span<const std::uint8_t> parameters) const;
  // Whole blocks in, as many bytes out.
  command_ptr encrypt_update(const key_address& key, std::span<const std::uint8_t> data) const;
  command_ptr decrypt_update(const key_address& key, std::span<const std::uint8_t> data) const;
  // The rest of the data; the answer is at most answer_max bytes.
  command_ptr encrypt_final(const key_address& key, std::span<const std::uint8_t> data,
                            std::uint32_t answer_max) const;
  command_ptr decrypt_final(const key_address& key, std::span<const std::uint8_t> data,
                            std::uint32_t answer_max) const;
  command_ptr mac_update(const key_address& key, std::span<const std::uint8_t> data) const;
  command_ptr mac_final(const key_address& key) const;
};

// Applications: create, list, open, close, delete. Names travel without their terminator.
class application_builder {
 public:
  command_ptr create_application(std::span<const std::uint8_t> record) const;
  command_ptr enum_application() const;
  command_ptr delete_application(std::string_view name) const;
  command_ptr open_application(std::string_view name) const;
  command_ptr close_application(std::uint16_t application) const;
};

// PIN commands. Each carries the application identifier first; the cryptograms, MACs and the
// prepared blocks arrive ready-made and are copied as they are.
class pin_builder {
 public:
  command_ptr get_pin_info(std::uint16_t application, std::uint8_t type) const;
  command_ptr verify_pin(std::uint16_t application, std::uint8_t type,
                         std::span<const std::uint8_t> cryptogram) const;
  command_ptr change_pin(std::uint16_t application, std::uint8_t type,
                         std::span<const std::uint8_t> block,
                         std::span<const std::uint8_t> mac) const;
  command_ptr unblock_pin(std::uint16_t application, std::span<const std::uint8_t> block,
                          std::span<const std::uint8_t> mac) const;
  command_ptr clear_secure_state(std::uint16_t application) const;
  command_ptr remote_unblock_pin(std::uint16_t application,
                                 std::span<const std::uint8_t> data) const;
  command_ptr verify_pin_ms(std::uint16_t application, std::uint8_t type,
                            std::span<const std::uint8_t> data) const;
  command_ptr change_pin_ms(std::uint16_t application, std::uint8_t type,
                            std::span<const std::uint8_t> first,
                            std::span<const std::uint8_t> second) const;
  command_ptr unblock_pin_ms(std::uint16_t application, std::span<const std::uint8_t> block,
                             std::span<const std::uint8_t> new_pin) const;
};

// Files of an application. Offsets and lengths are 16-bit on the wire: the caller has checked
// that they fit.
class file_builder {
 public:
  command_ptr create_file(std::uint16_t application, std::span<const std::uint8_t> record) const;
  command_ptr delete_file(std::uint16_t application, std::string_view name) const;
  command_ptr enum_files(std::uint16_t application) const;
  command_ptr get_file_info(std::uint16_t application, std::string_view name) const;
  command_ptr read_file(std::uint16_t application, std::uint16_t offset, std::uint16_t length,
                        std::string_view name) const;
  command_ptr write_file(std::uint16_t application, std::uint16_t offset, std::string_view name,
                         std::span<const std::uint8_t> data) const;
};

// Fingerprint records.
class fingerprint_builder {
 public:
  command_ptr delete_finger_print(std::uint8_t p1, std::uint8_t p2,
                                  std::uint16_t application) const;
};

// Containers of an application: the application identifier first, then the container's name
// (without terminator) or its identifier.
class container_builder {
 public:
  command_ptr create_container(std::uint16_t application, std::string_view name) const;
  command_ptr open_container(std::uint16_t application, std::string_view name) const;
  command_ptr close_container(std::uint16_t application, std::uint16_t container) const;
  command_ptr enum_containers(std::uint16_t application) const;
  command_ptr delete_container(std::uint16_t application, std::string_view name) const;
  command_ptr get_container_info(std::uint16_t application, std::string_view name) const;
};

// Certificates of a container; `sign` picks the signing (true) or the exchange slot.
class certificate_builder {
 public:
  // The header of the chained import: app, cont, the slot flag and the certificate's length.
  command_ptr import_certificate(std::uint16_t application, std::uint16_t container, bool sign,
                                 std::uint32_t length) const;
  // Moves the token's read position (P1 P2) for the paged export.
  command_ptr set_zfs_cursor(std::uint16_t cursor) const;
  command_ptr export_certificate(std::uint16_t application, std::uint16_t container,
                                 bool sign) const;
  command_ptr delete_certificate(std::uint16_t application, std::uint16_t container,
                                 bool sign) const;
};

// The token's one digest state per device.
class digest_builder {
 public:
  // data empty: the form without data (no public key).
  command_ptr digest_init(std::uint8_t code, std::span<const std::uint8_t> data) const;
  command_ptr digest(std::span<const std::uint8_t> message) const;
  command_ptr digest_update(std::span<const std::uint8_t> part) const;
  command_ptr digest_final() const;
};

// RSA key pairs and operations. `pub` is the public key's wire form (BitLen, modulus, exponent).
inline constexpr std::uint32_t k_rsa_keygen_timeout_ms = 20000;
inline constexpr std::uint32_t k_rsa_signature_max = 2046;  // all the answer buffer holds
inline constexpr std::uint32_t k_rsa_cipher_max = 1024;
inline constexpr std::uint32_t k_rsa_raw_max = 512;
inline constexpr std::uint32_t k_rsa_ext_public_size = 268;
inline constexpr std::uint32_t k_rsa_ext_private_size = 896;
class rsa_builder {
 public:
  // Answer: the modulus (bits/8) and the exponent (4), exactly.
  command_ptr gen_rsa_key_pair(std::uint16_t application, std::uint16_t container,
                               std::uint16_t bits) const;
  // Chain headers; the key data follows in pieces.
  command_ptr import_rsa_key_pair(std::uint16_t application, std::uint16_t container,
                                  std::uint32_t algorithm, std::span<const std::uint8_t> wrapped,
                                  std::uint32_t key_data_length) const;
  command_ptr import_ext_rsa_key_pair(std::uint16_t application, std::uint16_t container,
                                      std::uint8_t selector) const;
  command_ptr rsa_sign_data(std::uint16_t application, std::uint16_t container,
                            std::span<const std::uint8_t> data) const;
  command_ptr rsa_verify(std::uint8_t hash_code, std::span<const std::uint8_t> pub,
                         std::span<const std::uint8_t> data,
                         std::span<const std::uint8_t> signature) const;
  // Answer: the key identifier and the key wrapped under pub, exactly 2 + modulus bytes.
  command_ptr rsa_export_session_key(std::uint16_t application, std::uint16_t container,
                                     std::uint32_t algorithm,
                                     std::span<const std::uint8_t> pub) const;
  command_ptr rsa_export_session_key_ex(const key_address& key,
                                        std::span<const std::uint8_t> pub) const;
  // "ExRSAPubKeyOperation" (encrypt false: raw) or "ExRSAPubKeyEncrypt".
  command_ptr ext_rsa_public(bool encrypt, std::span<const std::uint8_t> pub,
                             std::span<const std::uint8_t> input) const;
  // "RSAPublic", "RSAPrivate", "RSAEncrypt", "RSADecrypt" with a slot's key.
  enum class slot_operation : std::uint8_t { raw_public, raw_private, encrypt, decrypt };
  command_ptr rsa_slot(slot_operation operation, std::uint8_t selector, std::uint16_t application,
                       std::uint16_t container, std::span<const std::uint8_t> input) const;
  command_ptr rsa_sign_ex(std::uint8_t selector, std::uint8_t hash_code, std::uint16_t application,
                          std::uint16_t container, std::span<const std::uint8_t> data) const;
  command_ptr rsa_verify_ex(std::uint8_t selector, std::uint8_t hash_code,
                            std::uint16_t application, std::uint16_t container,
                            std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> signature) const;
  command_ptr gen_ext_rsa_key_pair(std::uint16_t bits) const;
  command_ptr export_ext_rsa_pub_key() const;
  // One half of the working-memory key; `more` sets the chain bit.
  command_ptr import_ext_rsa_to_ram(std::span<const std::uint8_t> part, bool more) const;
  command_ptr rsa_operation(std::uint8_t p1, std::span<const std::uint8_t> input) const;
};

// SM2 key pairs and operations, public key export and wrapped session key import. Container
// commands carry the application and container identifiers first; public keys, signatures and
// ciphertexts arrive in their wire forms, ready-made.
inline constexpr std::uint32_t k_ecc_key_answer = 64;        // X, Y
inline constexpr std::uint32_t k_ecc_signature_answer = 68;  // 4 unused bytes, r, s
inline constexpr std::uint32_t k_ecc_public_answer = 68;     // BitLen, X, Y
inline constexpr std::uint32_t k_public_key_answer_max = 512;
inline constexpr std::uint32_t k_agreement_id_size = 4;
inline constexpr std::uint32_t k_ext_sm2_private_answer = 64;
inline constexpr std::uint32_t k_ext_sm2_public_answer = 136;  // 8 unused bytes, X (64), Y (64)

struct container_address {
  std::uint16_t application = 0;
  std::uint16_t container = 0;
};

class ecc_builder {
 public:
  command_ptr gen_ecc_key_pair(const container_address& at, std::uint32_t bits) const;
  command_ptr import_ecc_key_pair(const container_address& at,
                                  std::span<const std::uint8_t> enveloped) const;
  // "ECCSignData" (P1 2, P2 0) or, extended, "ECCSignDataEx" (P1 2, P2 the key-pair selector).
  command_ptr ecc_sign_data(const container_address& at,
                            std::span<const std::uint8_t> digest) const;
  command_ptr ecc_sign_data_ex(const container_address& at, std::uint8_t selector,
                               std::span<const std::uint8_t> digest) const;
  command_ptr ecc_verify(std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> data,
                         std::span<const std::uint8_t> signature) const;
  command_ptr ext_ecc_encrypt(std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> plaintext) const;
  command_ptr ecc_pri_decrypt(const container_address& at, std::uint8_t p1,
                              std::span<const std::uint8_t> cipher, std::uint32_t answer_max) const;
  command_ptr ecc_export_session_key(const container_address& at,
                                     std::span<const std::uint8_t> public_key,
                                     std::uint32_t algorithm, std::uint32_t answer_max) const;
  command_ptr ecc_export_session_key_ex(const key_address& key,
                                        std::span<const std::uint8_t> public_key,
                                        std::uint32_t answer_max) const;
  command_ptr import_ext_ecc_key_pair(const container_address& at, std::uint8_t selector,
                                      std::span<const std::uint8_t> record) const;
  command_ptr gen_ext_sm2_key_pair() const;
  command_ptr export_ext_sm2_pub_key() const;
  command_ptr import_ext_ecc_key_pair_to_ram(std::span<const std::uint8_t> record) const;
  // "ECCOperation" with the key in working memory: P1 0 signs (the answer a signature), P1 1
  // decrypts (the answer at most answer_max bytes of plaintext).
  command_ptr ecc_operation(std::uint8_t p1, std::span<const std::uint8_t> data,
                            std::uint32_t answer_max) const;
  command_ptr generate_agreement_data(const container_address& at, std::uint32_t algorithm,
                                      std::span<const std::uint8_t> id) const;
  command_ptr generate_agreement_data_and_key(const container_address& at, std::uint32_t algorithm,
                                              std::span<const std::uint8_t> sponsor_key,
                                              std::span<const std::uint8_t> sponsor_temporary,
                                              std::span<const std::uint8_t> sponsor_id,
                                              std::span<const std::uint8_t> id) const;
  command_ptr generate_key_with_ecc(const container_address& at, std::uint32_t agreement,
                                    std::span<const std::uint8_t> public_key,
                                    std::span<const std::uint8_t> temporary,
                                    std::span<const std::uint8_t> id) const;
  // "ExportPublicKey" (P1 the sign flag): an SM2 key in the public-key wire form, an RSA key as
  // BitLen, modulus and exponent.
  command_ptr export_public_key(const container_address& at, bool sign) const;
  // "ImportSessionKey" (P1 as given): the wrapped key, answered by the new key's identifier.
  command_ptr import_session_key(const container_address& at, std::uint8_t p1,
                                 std::uint32_t algorithm,
                                 std::span<const std::uint8_t> wrapped) const;
};

const device_builder& device_commands();
const application_builder& application_commands();
const pin_builder& pin_commands();
const file_builder& file_commands();
const fingerprint_builder& fingerprint_commands();
const vendor_builder& vendor_commands();
const cipher_builder& cipher_commands();
const container_builder& container_commands();
const certificate_builder& certificate_commands();
const digest_builder& digest_commands();
const rsa_builder& rsa_commands();
const ecc_builder& ecc_commands();

}  // namespace zq5::apdu

// SPDX-License-Identifier: Apache-2.0
// Every builder against the token's command catalogue: name, CLA INS P1 P2, case, Le and
// time-out as the catalogue gives them (Le 0 and no time-out unless a row gives one), and an
// encoding that carries exactly that: the extended Lc and data, then the two Le bytes for cases
// 2 and 4 and nothing more. The rows are written from the catalogue, P1 and P2 given as "arg"
// there from the values the calls pass (or the service fixes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "apdu/apdu_command.h"
#include "apdu/builders.h"

namespace zq5::apdu {
namespace {

using bytes = std::vector<std::uint8_t>;

struct catalogue_row {
  command_ptr command;
  std::string name;
  std::uint32_t case_code;
  std::uint8_t cla;
  std::uint8_t ins;
  std::uint8_t p1;
  std::uint8_t p2;
  std::uint32_t le = 0;
  std::uint32_t timeout_ms = 0;
};

bytes encoded(const apdu_command& command) {
  std::uint32_t length = 0;
  if (command.encode(nullptr, &length) != APDU_OK || length == 0) return {};
  bytes out(length);
  if (command.encode(out.data(), &length) != APDU_OK) return {};
  out.resize(length);
  return out;
}

// What the wire must hold after CLA INS P1 P2 for the row's case and Le, given the data.
bytes expected_body(std::uint32_t case_code, std::span<const std::uint8_t> data, std::uint32_t le) {
  bytes body;
  const auto lc = static_cast<std::uint32_t>(data.size());
  switch (case_code) {
    case CASE_1:
      break;
    case CASE_2E:
      body = {0x00, static_cast<std::uint8_t>(le >> 8), static_cast<std::uint8_t>(le)};
      break;
    case CASE_3E:
    case CASE_4E:
      body = {0x00, static_cast<std::uint8_t>(lc >> 8), static_cast<std::uint8_t>(lc)};
      // Byte by byte: GCC 12 sees a bounds fault in a range insert after the 3-byte start.
      std::copy(data.begin(), data.end(), std::back_inserter(body));
      if (case_code == CASE_4E) {
        body.push_back(static_cast<std::uint8_t>(le >> 8));
        body.push_back(static_cast<std::uint8_t>(le));
      }
      break;
    default:
      ADD_FAILURE() << "no extended case " << case_code;
  }
  return body;
}

TEST(command_catalogue, every_builder_sends_its_row) {
  constexpr std::uint16_t app = 0x1234;
  constexpr std::uint16_t cont = 0x0005;
  const key_address key{app, cont, 0x0007};
  const container_address at{app, cont};
  const bytes b16(16, 0x11);
  const bytes b4(4, 0x22);
  const bytes b32(32, 0x33);
  const bytes record(80, 0x44);
  const bytes pub(136, 0x55);     // an RSA-1024 public key's wire form
  const bytes ecc_pub(68, 0x66);  // BitLen, X, Y
  const bytes ecc_cipher(180, 0x77);
  const bytes params(26, 0x01);  // IV length, IV, padding, feedback

  const rsa_builder& rsa = rsa_commands();
  const ecc_builder& ecc = ecc_commands();
  const cipher_builder& cipher = cipher_commands();
  using op = rsa_builder::slot_operation;

  catalogue_row rows[] = {
      // Vendor maintenance.
      {vendor_commands().get_fs_max_cap(), "GetFSMaxCap", CASE_2E, 0xC0, 0x02, 0x00, 0x00, 4},
      {vendor_commands().read_oem_info(0x0180, 128), "ReadOemInfo", CASE_2E, 0xC0, 0x0A, 0x01, 0x80,
       128},
      // Device.
      {device_commands().set_label("LABEL"), "SetLabel", CASE_3E, 0x80, 0x02, 0x00, 0x00},
      {device_commands().get_dev_info(), "GetDevInfo", CASE_2E, 0x80, 0x04, 0x00, 0x00},
      {device_commands().get_short_dev_info(), "GetShortDevInfo", CASE_2E, 0x80, 0x04, 0x01, 0x00},
      {device_commands().dev_auth(0x01, b16), "DevAuth", CASE_3E, 0x80, 0x10, 0x00, 0x01},
      {device_commands().change_dev_auth_key(b16), "ChangeDevAuthKeyEx", CASE_3E, 0xC0, 0x36, 0x00,
       0x00},
      {device_commands().gen_random(8), "GenRandom", CASE_2E, 0x80, 0x50, 0x00, 0x00, 8},
      {device_commands().gen_random(1024, true), "GenRandom", CASE_2E, 0x80, 0x50, 0x01, 0x00,
       1024},
      // PINs.
      {pin_commands().get_pin_info(app, 1), "GetPinInfo", CASE_4E, 0x80, 0x14, 0x00, 0x01, 3},
      {pin_commands().change_pin(app, 1, b16, b4), "ChangePin", CASE_3E, 0x84, 0x16, 0x00, 0x01},
      {pin_commands().verify_pin(app, 1, b16), "VerifyPin", CASE_3E, 0x80, 0x18, 0x00, 0x01},
      {pin_commands().change_pin_ms(app, 0, b16, b16), "ChangePin_ms", CASE_3E, 0x84, 0x16, 0x01,
       0x00},
      {pin_commands().verify_pin_ms(app, 0, b16), "VerifyPin_MS", CASE_3E, 0x80, 0x18, 0x01, 0x00},
      {pin_commands().unblock_pin(app, b16, b4), "UnblockPin", CASE_3E, 0x84, 0x1A, 0x00, 0x00},
      {pin_commands().unblock_pin_ms(app, b16, b16), "UnblockPin_MS", CASE_3E, 0x84, 0x1A, 0x00,
       0x01},
      {pin_commands().remote_unblock_pin(app, b32), "RemoteUnblockPin", CASE_3E, 0x84, 0x1A, 0x01,
       0x00},
      {pin_commands().clear_secure_state(app), "ClearSecureState", CASE_3E, 0x80, 0x1C, 0x00, 0x00},
      // Applications.
      {application_commands().create_application(record), "CreateApplication", CASE_3E, 0x80, 0x20,
       0x00, 0x00},
      {application_commands().enum_application(), "EnumApplication", CASE_2E, 0x80, 0x22, 0x00,
       0x00},
      {application_commands().delete_application("APP"), "DeleteApplication", CASE_3E, 0x80, 0x24,
       0x00, 0x00},
      {application_commands().open_application("APP"), "OpenApplication", CASE_4E, 0x80, 0x26, 0x00,
       0x00, 10},
      {application_commands().close_application(app), "CloseApplication", CASE_3E, 0x80, 0x28, 0x00,
       0x00},
      // Files: the application identifier in P1 and P2.
      {file_commands().create_file(app, bytes(44, 0x01)), "CreateFile", CASE_3E, 0x80, 0x30, 0x12,
       0x34},
      {file_commands().delete_file(app, "f"), "DeleteFile", CASE_3E, 0x80, 0x32, 0x12, 0x34},
      {file_commands().enum_files(app), "EnumFiles", CASE_2E, 0x80, 0x34, 0x12, 0x34},
      {file_commands().get_file_info(app, "f"), "GetFileInfo", CASE_4E, 0x80, 0x36, 0x12, 0x34, 12},
      {file_commands().read_file(app, 16, 300, "f"), "ReadFile", CASE_4E, 0x80, 0x38, 0x00, 0x00,
       300},
      {file_commands().write_file(app, 16, "f", b32), "WriteFile", CASE_3E, 0x80, 0x3A, 0x00, 0x00},
      // Containers and certificates.
      {container_commands().create_container(app, "K"), "CreateContainer", CASE_4E, 0x80, 0x40,
       0x00, 0x00, 2},
      {container_commands().open_container(app, "K"), "OpenContainer", CASE_4E, 0x80, 0x42, 0x00,
       0x00, 2},
      {container_commands().close_container(app, cont), "CloseContainer", CASE_3E, 0x80, 0x44, 0x00,
       0x00},
      {container_commands().enum_containers(app), "EnumContainers", CASE_3E, 0x80, 0x46, 0x00,
       0x00},
      {container_commands().delete_container(app, "K"), "DeleteContainer", CASE_3E, 0x80, 0x48,
       0x00, 0x00},
      {container_commands().get_container_info(app, "K"), "GetContainerInfo", CASE_4E, 0x80, 0x4A,
       0x00, 0x00, 11},
      {certificate_commands().import_certificate(app, cont, true, 1500), "ImportCertificate",
       CASE_3E, 0x80, 0x4C, 0x00, 0x00},
      {certificate_commands().export_certificate(app, cont, true), "ExportCertificate", CASE_4E,
       0x80, 0x4E, 0x01, 0x00},
      {certificate_commands().set_zfs_cursor(0x0102), "SetzFSCursor", CASE_1, 0xC0, 0x52, 0x01,
       0x02},
      {certificate_commands().delete_certificate(app, cont, false), "DeleteCertificate", CASE_3E,
       0xC0, 0x24, 0x00, 0x00},
      {fingerprint_commands().delete_finger_print(0x03, 0x04, app), "DeleteFingerPrint", CASE_3E,
       0xC0, 0xB3, 0x03, 0x04},
      // RSA.
      {rsa.gen_rsa_key_pair(app, cont, 2048), "GenRSAKeyPair", CASE_4E, 0x80, 0x54, 0x00, 0x00, 0,
       20000},
      {rsa.import_rsa_key_pair(app, cont, 0x00000401, b32, 1164), "ImportRSAKeyPair", CASE_3E, 0x80,
       0x56, 0x00, 0x00},
      {rsa.rsa_sign_data(app, cont, b32), "RSASignData", CASE_3E, 0x80, 0x58, 0x02, 0x80},
      {rsa.rsa_export_session_key(app, cont, 0x00000401, pub), "RSAExportSessionKey", CASE_4E, 0x80,
       0x5A, 0x00, 0x00},
      {rsa.rsa_export_session_key_ex(key, pub), "RSAExportSessionKeyEx", CASE_4E, 0x80, 0x5C, 0x00,
       0x00},
      {rsa.rsa_verify(0x80, pub, b32, bytes(128, 0x01)), "RSAVerify", CASE_3E, 0x80, 0x5E, 0x02,
       0x80},
      {rsa.ext_rsa_public(false, pub, bytes(128, 0x01)), "ExRSAPubKeyOperation", CASE_4E, 0x80,
       0x60, 0x00, 0x00},
      {rsa.ext_rsa_public(true, pub, b32), "ExRSAPubKeyEncrypt", CASE_4E, 0x80, 0x60, 0x01, 0x00},
      {rsa.rsa_slot(op::raw_public, 1, app, cont, b32), "RSAPublic", CASE_4E, 0xC0, 0x14, 0x01,
       0x00},
      {rsa.rsa_slot(op::raw_private, 1, app, cont, b32), "RSAPrivate", CASE_4E, 0xC0, 0x16, 0x01,
       0x00},
      {rsa.rsa_slot(op::encrypt, 0, app, cont, b32), "RSAEncrypt", CASE_4E, 0xC0, 0x18, 0x00, 0x00},
      {rsa.rsa_slot(op::decrypt, 0, app, cont, b32), "RSADecrypt", CASE_4E, 0xC0, 0x1A, 0x00, 0x00},
      {rsa.rsa_sign_ex(1, 0x03, app, cont, b32), "RSASignEx", CASE_4E, 0xC0, 0x1C, 0x01, 0x03},
      {rsa.rsa_verify_ex(1, 0x03, app, cont, b32, bytes(128, 0x01)), "RSAVerifyEx", CASE_3E, 0xC0,
       0x1E, 0x01, 0x03},
      {rsa.import_ext_rsa_key_pair(app, cont, 0x01), "ImportExtRSAKeyPair", CASE_3E, 0xC0, 0x20,
       0x01, 0x00},
      {rsa.gen_ext_rsa_key_pair(2048), "GenExtRSAKeyPair", CASE_4E, 0xC0, 0x80, 0x01, 0x01, 0,
       20000},
      {rsa.export_ext_rsa_pub_key(), "ExportExtRSAPubKey", CASE_2E, 0xC0, 0x82, 0x01, 0x00},
      {rsa.import_ext_rsa_to_ram(b32, false), "ImportExtRsaKeyPairToRam", CASE_3E, 0xC0, 0x84, 0x01,
       0x00},
      {rsa.import_ext_rsa_to_ram(b32, true), "ImportExtRsaKeyPairToRam", CASE_3E, 0xD0, 0x84, 0x01,
       0x00},
      {rsa.rsa_operation(0x01, bytes(128, 0x01)), "RSAOperation", CASE_4E, 0xC0, 0x86, 0x01, 0x00},
      // SM2.
      {ecc.gen_ecc_key_pair(at, 256), "GenECCKeyPair", CASE_4E, 0x80, 0x70, 0x00, 0x00, 0, 2000},
      {ecc.import_ecc_key_pair(at, bytes(300, 0x01)), "ImportECCKeyPair", CASE_3E, 0x80, 0x72, 0x00,
       0x00},
      {ecc.ecc_sign_data(at, b32), "ECCSignData", CASE_3E, 0x80, 0x74, 0x02, 0x00},
      {ecc.ecc_verify(ecc_pub, b32, bytes(64, 0x01)), "ECCVerify", CASE_3E, 0x80, 0x76, 0x00, 0x00},
      {ecc.ecc_export_session_key(at, ecc_pub, 0x00000401, 512), "ECCExportSessionKey", CASE_4E,
       0x80, 0x78, 0x00, 0x00},
      {ecc.ext_ecc_encrypt(ecc_pub, b16), "ExECCEncrypt", CASE_4E, 0x80, 0x7A, 0x00, 0x00},
      {ecc.ecc_export_session_key_ex(key, ecc_pub, 512), "ECCExportSessionKeyEx", CASE_4E, 0x80,
       0x80, 0x00, 0x00},
      {ecc.generate_agreement_data(at, 0x00000401, b16), "GenerateAgreementDataWithECC", CASE_4E,
       0x80, 0x82, 0x00, 0x00},
      {ecc.generate_agreement_data_and_key(at, 0x00000401, ecc_pub, ecc_pub, b16, b16),
       "GenerateAgreementDataAndKeyWithECC", CASE_4E, 0x80, 0x84, 0x00, 0x00, 0, 2000},
      {ecc.generate_key_with_ecc(at, 1, ecc_pub, ecc_pub, b16), "GenerateKeyWithECC", CASE_4E, 0x80,
       0x86, 0x00, 0x00},
      {ecc.export_public_key(at, true), "ExportPublicKey", CASE_4E, 0x80, 0x88, 0x01, 0x00},
      {ecc.export_public_key(at, false), "ExportPublicKey", CASE_4E, 0x80, 0x88, 0x00, 0x00},
      {ecc.import_session_key(at, 0x02, 0x00000401, b16), "ImportSessionKey", CASE_4E, 0x80, 0xA0,
       0x02, 0x00},
      {ecc.ecc_pri_decrypt(at, 0x01, ecc_cipher, 256), "ECCPriDecrypt", CASE_4E, 0xC0, 0x28, 0x01,
       0x00},
      {ecc.ecc_sign_data_ex(at, 0x01, b32), "ECCSignDataEx", CASE_3E, 0xC0, 0x2A, 0x02, 0x01},
      {ecc.import_ext_ecc_key_pair(at, 0x01, bytes(200, 0x01)), "ImportExtECCKeyPair", CASE_3E,
       0xC0, 0x2C, 0x01, 0x00},
      {ecc.gen_ext_sm2_key_pair(), "GenExtSM2KeyPair", CASE_4E, 0xC0, 0x80, 0x02, 0x01, 0, 2000},
      {ecc.export_ext_sm2_pub_key(), "ExportExtSM2PubKey", CASE_2E, 0xC0, 0x82, 0x02, 0x00},
      {ecc.import_ext_ecc_key_pair_to_ram(bytes(200, 0x01)), "ImportExtECCKeyPairToRam", CASE_3E,
       0xC0, 0x84, 0x02, 0x00},
      {ecc.ecc_operation(0x00, b32, 0), "ECCOperation", CASE_4E, 0xC0, 0x88, 0x00, 0x00},
      {ecc.ecc_operation(0x01, ecc_cipher, 256), "ECCOperation", CASE_4E, 0xC0, 0x88, 0x01, 0x00},
      // Session keys, ciphers, MACs.
      {cipher.encrypt_init(key, params), "EncryptInit", CASE_3E, 0x80, 0xA4, 0x00, 0x00},
      {cipher.encrypt_update(key, b32), "EncryptUpdate", CASE_4E, 0x80, 0xA8, 0x00, 0x00},
      {cipher.encrypt_final(key, b4, 16), "EncryptFinal", CASE_4E, 0x80, 0xAA, 0x00, 0x00},
      {cipher.decrypt_init(key, params), "DecryptInit", CASE_4E, 0x80, 0xAC, 0x00, 0x00},
      {cipher.decrypt_update(key, b32), "DecryptUpdate", CASE_4E, 0x80, 0xB0, 0x00, 0x00},
      {cipher.decrypt_final(key, b16, 16), "DecryptFinal", CASE_4E, 0x80, 0xB2, 0x00, 0x00},
      {cipher.mac_init(key, params), "MacInit", CASE_3E, 0x80, 0xBC, 0x00, 0x00},
      {cipher.mac_update(key, b32), "MacUpdate", CASE_3E, 0x80, 0xC0, 0x00, 0x00},
      {cipher.mac_final(key), "MacFinal", CASE_4E, 0x80, 0xC2, 0x00, 0x00},
      {cipher.destroy_session_key(app, cont, 7), "DestroySessionKey", CASE_3E, 0x80, 0xC4, 0x00,
       0x00},
      {cipher.generate_session_key(app, cont, 0x00000401), "SetSessionKey", CASE_4E, 0xC0, 0x10,
       0x00, 0x00},
      {cipher.set_session_key(app, cont, 0x00000401, b16), "SetSessionKey", CASE_4E, 0xC0, 0x12,
       0x00, 0x00},
      // Digests: P2 the algorithm code.
      {digest_commands().digest_init(0x01, bytes(88, 0x01)), "DigestInit", CASE_3E, 0x80, 0xB4,
       0x00, 0x01},
      {digest_commands().digest_init(0x03, {}), "DigestInit", CASE_1, 0x80, 0xB4, 0x00, 0x03},
      {digest_commands().digest(b32), "Digest", CASE_4E, 0x80, 0xB6, 0x00, 0x00},
      // Case 4 needs data: an empty message goes out as the same command without any.
      {digest_commands().digest({}), "Digest", CASE_2E, 0x80, 0xB6, 0x00, 0x00},
      {digest_commands().digest_update(b32), "DigestUpdate", CASE_3E, 0x80, 0xB8, 0x00, 0x00},
      {digest_commands().digest_final(), "DigestFinal", CASE_2E, 0x80, 0xBA, 0x00, 0x00},
  };
  for (const catalogue_row& r : rows) {
    const apdu_command& c = *r.command;
    SCOPED_TRACE(r.name);
    EXPECT_EQ(c.name(), r.name);
    EXPECT_EQ(c.case_value(), r.case_code);
    EXPECT_EQ((bytes{c.cla(), c.ins(), c.p1(), c.p2()}), (bytes{r.cla, r.ins, r.p1, r.p2}));
    EXPECT_EQ(c.le(), r.le);
    EXPECT_EQ(c.timeout(), r.timeout_ms);
    bytes wire{r.cla, r.ins, r.p1, r.p2};
    const bytes body = expected_body(r.case_code, c.data(), r.le);
    wire.insert(wire.end(), body.begin(), body.end());
    EXPECT_EQ(encoded(c), wire);
  }
}

}  // namespace
}  // namespace zq5::apdu

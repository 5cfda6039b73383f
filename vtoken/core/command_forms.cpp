// SPDX-License-Identifier: Apache-2.0
#include "core/command_forms.h"

#include <algorithm>
#include <iterator>

#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

// How the Le field of a command in case 2 or 4 is checked.
enum class le_rule : std::uint8_t {
  zero,    // the field is 0: the token answers as long as the result is
  fixed,   // the field holds exactly the form's value
  caller,  // the host picks it (the length it asks for)
};

struct command_form {
  std::uint8_t cla;  // without the chaining bit
  std::uint8_t ins;
  std::uint8_t cases;  // bit n set: case n (1 to 4) is taken
  le_rule le;
  std::uint16_t le_value;  // for le_rule::fixed
  key_material secret{};
};

constexpr std::uint8_t k_case1 = 1u << 1;
constexpr std::uint8_t k_case2 = 1u << 2;
constexpr std::uint8_t k_case3 = 1u << 3;
constexpr std::uint8_t k_case4 = 1u << 4;

constexpr std::uint8_t k_standard = 0x80;
constexpr std::uint8_t k_secure = 0x84;
constexpr std::uint8_t k_vendor = 0xC0;

constexpr command_form le_zero(std::uint8_t cla, std::uint8_t ins, std::uint8_t cases) {
  return {cla, ins, cases, le_rule::zero, 0};
}
// Cases 1 and 3 only: no Le to check.
constexpr command_form none(std::uint8_t cla, std::uint8_t ins, std::uint8_t cases) {
  return le_zero(cla, ins, cases);
}
constexpr command_form le_fixed(std::uint8_t cla, std::uint8_t ins, std::uint8_t cases,
                                std::uint16_t le) {
  return {cla, ins, cases, le_rule::fixed, le};
}
constexpr command_form le_caller(std::uint8_t cla, std::uint8_t ins, std::uint8_t cases) {
  return {cla, ins, cases, le_rule::caller, 0};
}

// The command data, or the answer, carries key material.
constexpr command_form secret_data(command_form f) {
  f.secret.in_data = true;
  return f;
}
constexpr command_form secret_answer(command_form f) {
  f.secret.in_answer = true;
  return f;
}

// Every command of the token's set. Where P1 picks a variant (80 04, 80 50, 80 60, C0 80, C0 82,
// C0 84, the PIN commands), all variants share one form and one secrecy. Key material is any key
// in the clear or wrapped (a wrapped key is as safe as its wrapping key, and a trace outlives
// both), a PIN or a PIN block, and a device-authentication cryptogram, which beside its
// challenge is a known pair under the device key. Data enciphered, deciphered or signed is not.
constexpr command_form k_forms[] = {
    // Maintenance.
    secret_data(none(k_vendor, 0x00, k_case3)),  // Format: the device key block
    le_fixed(k_vendor, 0x02, k_case2, 4),        // GetFSMaxCap
    le_zero(k_vendor, 0x04, k_case2),            // GetRawHWSN
    none(k_vendor, 0x06, k_case3),               // BackToBootloader
    le_caller(k_vendor, 0x0A, k_case2),          // ReadOemInfo: Le = the length read
    none(k_vendor, 0x0C, k_case3),               // WriteOemInfo
    none(k_vendor, 0x0E, k_case3),               // LockCos
    none(k_vendor, 0x40, k_case3),               // LedControl
    // Device.
    none(k_standard, 0x02, k_case3),               // SetLabel, SetSerialNumber
    le_zero(k_standard, 0x04, k_case2),            // GetDevInfo, GetShortDevInfo
    secret_data(none(k_standard, 0x10, k_case3)),  // DevAuth: the cryptogram
    secret_data(none(k_vendor, 0x36, k_case3)),    // ChangeDevAuthKeyEx: the new key
    le_caller(k_standard, 0x50, k_case2),          // GenRandom: Le = the length asked for
    // PINs.
    le_fixed(k_standard, 0x14, k_case4, 3),        // GetPinInfo
    secret_data(none(k_secure, 0x16, k_case3)),    // ChangePin, ChangePin_ms
    secret_data(none(k_standard, 0x18, k_case3)),  // VerifyPin, VerifyPin_MS
    secret_data(none(k_secure, 0x1A, k_case3)),    // UnblockPin, UnblockPin_MS, RemoteUnblockPin
    none(k_standard, 0x1C, k_case3),               // ClearSecureState
    // Applications and files.
    secret_data(none(k_standard, 0x20, k_case3)),  // CreateApplication: both PINs
    le_zero(k_standard, 0x22, k_case2),            // EnumApplication
    none(k_standard, 0x24, k_case3),               // DeleteApplication
    le_fixed(k_standard, 0x26, k_case4, 10),       // OpenApplication
    none(k_standard, 0x28, k_case3),               // CloseApplication
    none(k_standard, 0x30, k_case3),               // CreateFile
    none(k_standard, 0x32, k_case3),               // DeleteFile
    le_zero(k_standard, 0x34, k_case2),            // EnumFiles
    le_fixed(k_standard, 0x36, k_case4, 12),       // GetFileInfo
    le_caller(k_standard, 0x38, k_case4),          // ReadFile: Le = the length in the data
    none(k_standard, 0x3A, k_case3),               // WriteFile
    none(k_vendor, 0xB3, k_case3),                 // DeleteFingerPrint
    // Containers and certificates.
    le_fixed(k_standard, 0x40, k_case4, 2),   // CreateContainer
    le_fixed(k_standard, 0x42, k_case4, 2),   // OpenContainer
    none(k_standard, 0x44, k_case3),          // CloseContainer
    none(k_standard, 0x46, k_case3),          // EnumContainers
    none(k_standard, 0x48, k_case3),          // DeleteContainer
    le_fixed(k_standard, 0x4A, k_case4, 11),  // GetContainerInfo
    none(k_standard, 0x4C, k_case3),          // ImportCertificate (chained)
    le_zero(k_standard, 0x4E, k_case4),       // ExportCertificate
    none(k_vendor, 0x24, k_case3),            // DeleteCertificate
    none(k_vendor, 0x52, k_case1),            // SetzFSCursor
    // RSA.
    le_zero(k_standard, 0x54, k_case4),                 // GenRSAKeyPair
    secret_data(none(k_standard, 0x56, k_case3)),       // ImportRSAKeyPair (chained)
    none(k_standard, 0x58, k_case3),                    // RSASignData
    secret_answer(le_zero(k_standard, 0x5A, k_case4)),  // RSAExportSessionKey
    secret_answer(le_zero(k_standard, 0x5C, k_case4)),  // RSAExportSessionKeyEx
    none(k_standard, 0x5E, k_case3),                    // RSAVerify
    le_zero(k_standard, 0x60, k_case4),                 // ExRSAPubKeyOperation, ExRSAPubKeyEncrypt
    le_zero(k_vendor, 0x14, k_case4),                   // RSAPublic
    le_zero(k_vendor, 0x16, k_case4),                   // RSAPrivate
    le_zero(k_vendor, 0x18, k_case4),                   // RSAEncrypt
    le_zero(k_vendor, 0x1A, k_case4),                   // RSADecrypt
    le_zero(k_vendor, 0x1C, k_case4),                   // RSASignEx
    none(k_vendor, 0x1E, k_case3),                      // RSAVerifyEx
    secret_data(none(k_vendor, 0x20, k_case3)),         // ImportExtRSAKeyPair (chained)
    secret_answer(le_zero(k_vendor, 0x80, k_case4)),    // GenExt...KeyPair: the private key
    le_zero(k_vendor, 0x82, k_case2),                   // ExportExtRSAPubKey, ExportExtSM2PubKey
    secret_data(none(k_vendor, 0x84, k_case3)),         // ImportExt...KeyPairToRam
    le_zero(k_vendor, 0x86, k_case4),                   // RSAOperation
    // SM2.
    le_zero(k_standard, 0x70, k_case4),                 // GenECCKeyPair
    secret_data(none(k_standard, 0x72, k_case3)),       // ImportECCKeyPair
    none(k_standard, 0x74, k_case3),                    // ECCSignData
    none(k_standard, 0x76, k_case3),                    // ECCVerify
    secret_answer(le_zero(k_standard, 0x78, k_case4)),  // ECCExportSessionKey
    le_zero(k_standard, 0x7A, k_case4),                 // ExECCEncrypt
    secret_answer(le_zero(k_standard, 0x80, k_case4)),  // ECCExportSessionKeyEx
    le_zero(k_standard, 0x82, k_case4),                 // GenerateAgreementDataWithECC
    le_zero(k_standard, 0x84, k_case4),                 // GenerateAgreementDataAndKeyWithECC
    le_zero(k_standard, 0x86, k_case4),                 // GenerateKeyWithECC
    le_zero(k_standard, 0x88, k_case4),                 // ExportPublicKey
    le_zero(k_vendor, 0x28, k_case4),                   // ECCPriDecrypt
    none(k_vendor, 0x2A, k_case3),                      // ECCSignDataEx
    secret_data(none(k_vendor, 0x2C, k_case3)),         // ImportExtECCKeyPair
    le_zero(k_vendor, 0x88, k_case4),                   // ECCOperation
    // Session keys, ciphers, MACs.
    secret_data(le_zero(k_standard, 0xA0, k_case4)),  // ImportSessionKey
    le_zero(k_vendor, 0x10, k_case4),                 // SetSessionKey (generated)
    secret_data(le_zero(k_vendor, 0x12, k_case4)),    // SetSessionKey (value)
    none(k_standard, 0xA4, k_case3),                  // EncryptInit
    le_zero(k_standard, 0xA8, k_case4),               // EncryptUpdate
    le_zero(k_standard, 0xAA, k_case4),               // EncryptFinal
    le_zero(k_standard, 0xAC, k_case4),               // DecryptInit
    le_zero(k_standard, 0xB0, k_case4),               // DecryptUpdate
    le_zero(k_standard, 0xB2, k_case4),               // DecryptFinal
    none(k_standard, 0xBC, k_case3),                  // MacInit
    none(k_standard, 0xC0, k_case3),                  // MacUpdate
    le_zero(k_standard, 0xC2, k_case4),               // MacFinal
    none(k_standard, 0xC4, k_case3),                  // DestroySessionKey
    // Digests.
    none(k_standard, 0xB4, k_case1 | k_case3),     // DigestInit: case 1 without a public key
    le_zero(k_standard, 0xB6, k_case2 | k_case4),  // Digest: case 2 for an empty message
    none(k_standard, 0xB8, k_case3),               // DigestUpdate
    le_zero(k_standard, 0xBA, k_case2 | k_case4),  // DigestFinal: case 4 with a last part
};

const command_form* find_form(std::uint8_t cla, std::uint8_t ins) {
  const auto found =
      std::find_if(std::begin(k_forms), std::end(k_forms),
                   [&](const command_form& f) { return f.cla == cla && f.ins == ins; });
  return found == std::end(k_forms) ? nullptr : &*found;
}

int iso_case(const command_apdu& c) {
  if (c.data.empty()) return c.has_le ? 2 : 1;
  return c.has_le ? 4 : 3;
}

// The Le field as sent: 0 where ne stands for 256 (short) or 65536 (extended).
std::uint32_t le_field(const command_apdu& c) {
  const std::uint32_t full = c.extended ? 65536 : 256;
  return c.ne == full ? 0 : c.ne;
}

}  // namespace

key_material key_material_of(std::uint8_t cla, std::uint8_t ins) {
  const command_form* form = find_form(static_cast<std::uint8_t>(cla & ~k_cla_chain), ins);
  return form == nullptr ? key_material{} : form->secret;
}

std::uint16_t check_command_form(const command_apdu& c) {
  const command_form* form = find_form(static_cast<std::uint8_t>(c.cla & ~k_cla_chain), c.ins);
  if (form == nullptr) return sw::ok;
  const int iso = iso_case(c);
  if (c.chained()) return iso == 3 ? sw::ok : sw::wrong_length;
  if ((form->cases & (1u << iso)) == 0) return sw::wrong_length;
  if (!c.has_le) return sw::ok;
  switch (form->le) {
    case le_rule::zero:
      return le_field(c) == 0 ? sw::ok : sw::wrong_length;
    case le_rule::fixed:
      return le_field(c) == form->le_value ? sw::ok : sw::wrong_length;
    case le_rule::caller:
      break;
  }
  return sw::ok;
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
#include "core/card_os.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "core/command_forms.h"
#include "core/sm4.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

// Least significant byte first: 0x00010203 is stored as 03 02 01 00.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Most significant byte first: 0x00010203 is stored as 00 01 02 03.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Cuts a text longer than the field and writes nothing after a shorter one, so the record must be
// zeroed beforehand for the rest of the field to read as zeros.
void put_text(std::uint8_t* p, std::size_t field, const std::string& text) {
  std::copy_n(text.begin(), std::min(field, text.size()), p);
}

// The class is part of the route key. Changing and unblocking a PIN are listed under 0x84 only, so
// 80 16 finds no route and is answered as an unsupported instruction.
constexpr std::uint8_t cla_standard = 0x80;
constexpr std::uint8_t cla_vendor = 0xC0;
constexpr std::uint8_t cla_secure = 0x84;

// P1 of the external key pair commands naming the RSA pair; the SM2 handlers answer every other
// P1 (and refuse all but their own).
constexpr std::uint8_t k_ext_p1_rsa = 1;

}  // namespace

// Fills the record at fixed offsets that hosts read by position, so a field cannot move or grow
// without shifting its neighbours. It works from the configuration and content alone; get_info()
// puts the real free space in afterwards.
std::array<std::uint8_t, k_device_info_size> build_device_info(const hardware_config& hw,
                                                               const token_content& content) {
  std::array<std::uint8_t, k_device_info_size> r{};
  r[0] = hw.version_major;
  r[1] = hw.version_minor;
  // The same version pair is stored a second time, at offset 2.
  r[2] = hw.version_major;
  r[3] = hw.version_minor;
  put_text(&r[4], k_name_field_size, content.manufacturer);
  put_text(&r[68], k_name_field_size, content.issuer);
  put_text(&r[132], k_text_field_size, content.label);
  put_text(&r[164], k_text_field_size, content.serial);
  r[196] = hw.hw_major;
  r[197] = hw.hw_minor;
  r[198] = hw.fw_major;
  r[199] = hw.fw_minor;
  put_le32(&r[200], hw.alg_sym_cap);
  put_le32(&r[204], hw.alg_asym_cap);
  put_le32(&r[208], hw.alg_hash_cap);
  put_le32(&r[212], hw.devauth_alg_id);
  // From here on the token answers big-endian, unlike the capability words above.
  put_be32(&r[216], content.fs_capacity);
  put_be32(&r[220], content.fs_capacity);  // no files yet: everything is free
  put_be16(&r[224], hw.max_buffer);
  put_be16(&r[226], hw.option_flags);
  put_be16(&r[228], hw.second_word);
  return r;
}

// A shorter record with the label, serial and the hardware and firmware versions. The fields match
// those of the full record but start at other offsets: the label is at 0 here and at 132 there.
std::array<std::uint8_t, k_short_info_size> build_short_info(const hardware_config& hw,
                                                             const token_content& content) {
  std::array<std::uint8_t, k_short_info_size> r{};
  put_text(&r[0], k_text_field_size, content.label);
  put_text(&r[32], k_text_field_size, content.serial);
  r[64] = hw.hw_major;
  r[65] = hw.hw_minor;
  r[66] = hw.fw_major;
  r[67] = hw.fw_minor;
  return r;
}

// Looked up by execute() on class and instruction together, so one instruction byte can mean
// different things: 84 1A unblocks a PIN while C0 1A is an RSA slot operation. Some handlers serve
// several instructions, such as cipher_init for A4 and AC; they receive the whole command and can
// tell the cases apart by its ins.
const card_os::route card_os::k_routes[] = {
    {cla_standard, 0x02, &card_os::set_text},
    {cla_standard, 0x04, &card_os::get_info},
    {cla_standard, 0x10, &card_os::dev_auth},
    {cla_standard, 0x14, &card_os::get_pin_info},
    {cla_secure, 0x16, &card_os::change_pin},
    {cla_standard, 0x18, &card_os::verify_pin},
    {cla_secure, 0x1A, &card_os::unblock_pin},
    {cla_standard, 0x1C, &card_os::clear_secure_state},
    {cla_standard, 0x20, &card_os::create_application},
    {cla_standard, 0x22, &card_os::enum_applications},
    {cla_standard, 0x24, &card_os::delete_application},
    {cla_standard, 0x26, &card_os::open_application},
    {cla_standard, 0x28, &card_os::close_application},
    {cla_standard, 0x30, &card_os::create_file},
    {cla_standard, 0x32, &card_os::delete_file},
    {cla_standard, 0x34, &card_os::enum_files},
    {cla_standard, 0x36, &card_os::get_file_info},
    {cla_standard, 0x38, &card_os::read_file},
    {cla_standard, 0x3A, &card_os::write_file},
    {cla_standard, 0x40, &card_os::create_container},
    {cla_standard, 0x42, &card_os::open_container},
    {cla_standard, 0x44, &card_os::close_container},
    {cla_standard, 0x46, &card_os::enum_containers},
    {cla_standard, 0x48, &card_os::delete_container},
    {cla_standard, 0x4A, &card_os::get_container_info},
    {cla_standard, 0x50, &card_os::gen_random},
    {cla_standard, 0xA4, &card_os::cipher_init},
    {cla_standard, 0xA8, &card_os::cipher_update},
    {cla_standard, 0xAA, &card_os::cipher_final},
    {cla_standard, 0xAC, &card_os::cipher_init},
    {cla_standard, 0xB0, &card_os::cipher_update},
    {cla_standard, 0xB2, &card_os::cipher_final},
    {cla_standard, 0xBC, &card_os::mac_init},
    {cla_standard, 0xC0, &card_os::mac_update},
    {cla_standard, 0xC2, &card_os::mac_final},
    {cla_standard, 0xC4, &card_os::destroy_session_key},
    {cla_standard, 0xB4, &card_os::digest_init},
    {cla_standard, 0xB6, &card_os::digest},
    {cla_standard, 0xB8, &card_os::digest_update},
    {cla_standard, 0xBA, &card_os::digest_final},
    {cla_vendor, 0x02, &card_os::get_fs_max_cap},
    {cla_vendor, 0x0A, &card_os::read_oem},
    {cla_vendor, 0x0C, &card_os::write_oem},
    {cla_vendor, 0x10, &card_os::set_session_key},
    {cla_vendor, 0x12, &card_os::set_session_key},
    {cla_vendor, 0x36, &card_os::change_devauth_key},
    {cla_standard, 0x4C, &card_os::import_certificate},
    {cla_standard, 0x4E, &card_os::export_certificate},
    {cla_vendor, 0x24, &card_os::delete_certificate},
    {cla_vendor, 0x52, &card_os::set_zfs_cursor},
    {cla_standard, 0x54, &card_os::gen_rsa_key_pair},
    {cla_standard, 0x56, &card_os::rsa_import_chain},
    {cla_standard, 0x58, &card_os::rsa_sign},
    {cla_standard, 0x5A, &card_os::rsa_export_session_key},
    {cla_standard, 0x5C, &card_os::rsa_export_session_key},
    {cla_standard, 0x5E, &card_os::rsa_verify},
    {cla_standard, 0x60, &card_os::ext_rsa_public},
    {cla_vendor, 0x14, &card_os::rsa_slot_operation},
    {cla_vendor, 0x16, &card_os::rsa_slot_operation},
    {cla_vendor, 0x18, &card_os::rsa_slot_operation},
    {cla_vendor, 0x1A, &card_os::rsa_slot_operation},
    {cla_vendor, 0x1C, &card_os::rsa_sign},
    {cla_vendor, 0x1E, &card_os::rsa_verify},
    {cla_vendor, 0x20, &card_os::rsa_import_chain},
    {cla_vendor, 0x80, &card_os::gen_ext_key_pair_for},
    {cla_vendor, 0x82, &card_os::export_ext_public_key_for},
    {cla_vendor, 0x84, &card_os::import_ext_key_to_ram_for},
    {cla_vendor, 0x86, &card_os::rsa_ram_operation},
    {cla_standard, 0x70, &card_os::gen_ecc_key_pair},
    {cla_standard, 0x72, &card_os::import_ecc_key_pair},
    {cla_standard, 0x74, &card_os::ecc_sign_data},
    {cla_standard, 0x76, &card_os::ecc_verify},
    {cla_standard, 0x78, &card_os::ecc_export_session_key},
    {cla_standard, 0x7A, &card_os::ext_ecc_encrypt},
    {cla_standard, 0x80, &card_os::ecc_export_session_key_ex},
    {cla_standard, 0x82, &card_os::generate_agreement_data},
    {cla_standard, 0x84, &card_os::generate_agreement_data_and_key},
    {cla_standard, 0x86, &card_os::generate_key_with_ecc},
    {cla_standard, 0x88, &card_os::export_public_key},
    {cla_standard, 0xA0, &card_os::import_session_key},
    {cla_vendor, 0x28, &card_os::ecc_pri_decrypt},
    {cla_vendor, 0x2A, &card_os::ecc_sign_data},
    {cla_vendor, 0x2C, &card_os::import_ext_ecc_key_pair},
    {cla_vendor, 0x88, &card_os::ecc_operation},
};

// Keeps its own copy of the configuration, so raising the buffer size, for instance from 32 to 64,
// does not change the caller's.
card_os::card_os(const hardware_config& hardware, token_store& store)
    : hardware_(hardware), store_(store) {
  // A buffer too small for a status word would leave no room for any answer.
  hardware_.max_buffer = std::max<std::uint16_t>(hardware_.max_buffer, 64);
}

std::vector<std::uint8_t> card_os::execute(std::span<const std::uint8_t> apdu) {
  auto finish = [](response r) {
    r.data.push_back(static_cast<std::uint8_t>(r.sw >> 8));
    r.data.push_back(static_cast<std::uint8_t>(r.sw));
    return std::move(r.data);
  };
  command_apdu c;
  const std::uint16_t parsed = parse_apdu(apdu, c);
  // A list continues only while the host asks for its next page and nothing else.
  if (parsed != sw::ok || !cursor_.active || cursor_.ins != c.ins || cursor_.p1p2 != c.p1p2())
    cursor_ = {};
  const std::uint8_t cla = c.cla & static_cast<std::uint8_t>(~k_cla_chain);
  // A certificate chain continues only with its next piece, an export only with its next page.
  if (parsed != sw::ok || cla != cla_standard || c.ins != 0x4C) chain_ = {};
  if (parsed != sw::ok ||
      !((cla == cla_standard && c.ins == 0x4E) || (cla == cla_vendor && c.ins == 0x52)))
    export_ = {};
  if (parsed != sw::ok || !rsa_chain_command(c) || (rsa_chain_.active && rsa_chain_.ins != c.ins))
    drop_rsa_chain();
  if (parsed != sw::ok) return finish(status(parsed));

  if (cla != cla_standard && cla != cla_vendor && cla != cla_secure)
    return finish(status(sw::cla_not_supported));
  const route* found = nullptr;
  for (const route& r : k_routes) {
    if (r.cla == cla && r.ins == c.ins) found = &r;
  }
  if (found == nullptr) return finish(status(sw::ins_not_supported));
  // Only the certificate and RSA key-pair imports take a chain.
  const bool takes_chain =
      found->run == &card_os::import_certificate || found->run == &card_os::rsa_import_chain ||
      (found->run == &card_os::import_ext_key_to_ram_for && c.p1 == k_ext_p1_rsa);
  if (c.chained() && !takes_chain) return finish(status(sw::chaining_not_supported));
  if (const std::uint16_t form = check_command_form(c); form != sw::ok) return finish(status(form));
  if (c.data.size() > hardware_.max_buffer) return finish(status(sw::wrong_length));

  response r = (this->*(found->run))(c);
  if (r.sw == sw::ok && c.has_le && r.data.size() > c.ne) r = status(sw::wrong_length);
  return finish(std::move(r));
}

// P1 selects the record: 0 the full device information, 1 the short one.
card_os::response card_os::get_info(const command_apdu& c) {
  if (c.p2 != 0 || c.p1 > 1) return status(sw::wrong_p1p2);
  if (!c.data.empty()) return status(sw::wrong_length);
  if (c.p1 == 0) {
    auto record = build_device_info(hardware_, store_.content());
    const std::optional<std::uint64_t> used = store_.used_space();
    if (!used) return status(sw::memory_failure);
    const std::uint32_t capacity = store_.content().fs_capacity;
    // Replaces the free space that build_device_info() set to the whole capacity. With 4096 bytes
    // of capacity and 1000 used it reports 3096. The comparison comes first because the
    // subtraction would wrap when more is used than the capacity; it also guarantees that the cast
    // loses nothing.
    put_be32(&record[220], *used >= capacity ? 0 : capacity - static_cast<std::uint32_t>(*used));
    return {{record.begin(), record.end()}, sw::ok};
  }
  const auto info = build_short_info(hardware_, store_.content());
  return {{info.begin(), info.end()}, sw::ok};
}

// P1 selects the text: 0 the label, 1 the serial. Everything is checked before update(), so a
// refused command changes nothing in the store.
card_os::response card_os::set_text(const command_apdu& c) {
  if (c.p2 != 0 || c.p1 > 1) return status(sw::wrong_p1p2);
  if (c.data.empty() || c.data.size() > k_text_field_size || c.has_le)
    return status(sw::wrong_length);
  // The record fields are zero-terminated texts; an embedded zero would cut them short.
  if (std::find(c.data.begin(), c.data.end(), 0) != c.data.end()) return status(sw::wrong_data);
  const std::string text(c.data.begin(), c.data.end());
  const bool is_serial = c.p1 == 1;
  if (!store_.update([&](token_content& t) { (is_serial ? t.serial : t.label) = text; }))
    return status(sw::memory_failure);
  return status(sw::ok);
}

// Besides returning random bytes, this arms the challenges for later commands. P1 = 0 serves
// dev_auth() through challenge_, P1 = 1 sets remote_challenge_; whichever is asked for, the
// earlier challenge_ does not survive.
card_os::response card_os::gen_random(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  // Le is required because it sets the count. The parser turns a zero Le into 256 or 65536, so the
  // count is at least 1 here.
  if (!c.data.empty() || !c.has_le || c.ne > max_answer()) return status(sw::wrong_length);
  std::vector<std::uint8_t> bytes(c.ne);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    challenge_.clear();
    return status(sw::no_diagnosis);
  }
  // Only a challenge of one of the two sizes the hosts use (8 for PINs and device
  // authentication, 16 for device authentication) is armed; any other request replaces and so
  // withdraws the previous one.
  if (c.p1 == 1) {
    // A remote-unblock challenge: armed when long enough to stand for one, until it is used or
    // replaced by the next such request.
    remote_challenge_.clear();
    // A request for fewer than 8 bytes still returns them, but leaves no remote challenge armed.
    if (bytes.size() >= 8) remote_challenge_ = bytes;
    challenge_.clear();
  } else if (bytes.size() == 8 || bytes.size() == 16) {
    // A copy is kept because the bytes themselves are moved into the answer.
    challenge_ = bytes;
  } else {
    challenge_.clear();
  }
  return {std::move(bytes), sw::ok};
}

// The try is spent and written before the cryptogram is compared, and given back only after a
// match: when the store cannot write it, the attempt is refused without comparing, so a full disk
// or a kill at the wrong moment never lets a guess go uncounted.
card_os::response card_os::dev_auth(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if ((c.data.size() != 16 && c.data.size() != 32) || c.has_le) return status(sw::wrong_length);
  const token_content& content = store_.content();
  if (content.devauth_tries_left == 0) return status(sw::auth_blocked);
  if (challenge_.empty()) return status(sw::conditions_not_satisfied);

  // The challenge is spent by this attempt, right or wrong.
  std::vector<std::uint8_t> plain(c.data.size(), 0);
  std::copy(challenge_.begin(), challenge_.end(), plain.begin());
  challenge_.clear();
  std::vector<std::uint8_t> expected(plain.size());
  if (!sm4_ecb_encrypt(content.devauth_key, plain, expected)) return status(sw::no_diagnosis);

  device_authenticated_ = false;
  const auto left = static_cast<std::uint8_t>(content.devauth_tries_left - 1u);
  if (!store_.update([&](token_content& t) { t.devauth_tries_left = left; }))
    return status(sw::memory_failure);
  if (CRYPTO_memcmp(expected.data(), c.data.data(), expected.size()) != 0)
    return status(sw::tries_left(left));
  if (!store_.update([](token_content& t) { t.devauth_tries_left = t.devauth_max_tries; }))
    return status(sw::memory_failure);
  device_authenticated_ = true;
  return status(sw::ok);
}

// Needs an earlier successful dev_auth(). The new key and a full try counter go into one update(),
// so the new key does not inherit failures counted against the old one.
card_os::response card_os::change_devauth_key(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != 16 || c.has_le) return status(sw::wrong_length);
  if (!device_authenticated_) return status(sw::security_not_satisfied);
  if (!store_.update([&](token_content& t) {
        std::copy(c.data.begin(), c.data.end(), t.devauth_key.begin());
        t.devauth_tries_left = t.devauth_max_tries;
      }))
    return status(sw::memory_failure);
  return status(sw::ok);
}

// verified_ holds a bit mask for each application, with the bit numbered by the PIN type. An
// application without an entry has no PIN verified.
bool card_os::pin_verified(std::uint16_t app, pin_type type) const {
  const auto found = verified_.find(app);
  return found != verified_.end() && (found->second & (1u << static_cast<unsigned>(type))) != 0;
}

// Rights are a mask of who may act: 0x01 the administrator, 0x10 the user, and 0xFF anyone, even
// without a PIN. 0x11 is met by either PIN; 0 is met by nobody. The 0xFF test must come first,
// since its bits would otherwise ask for a PIN.
bool card_os::allowed(std::uint16_t app, std::uint32_t rights) const {
  if (rights == 0xFF) return true;
  return ((rights & 0x01) != 0 && pin_verified(app, pin_type::admin)) ||
         ((rights & 0x10) != 0 && pin_verified(app, pin_type::user));
}

// The most bytes a list page may hold. Staying within Le matters because execute() turns a longer
// answer into a length error.
std::size_t card_os::list_limit(const command_apdu& c) const {
  return c.has_le ? std::min<std::size_t>(c.ne, max_answer()) : max_answer();
}

// Answers with the total capacity as four big-endian bytes, the same value as at offset 216 of the
// device record.
card_os::response card_os::get_fs_max_cap(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (!c.data.empty()) return status(sw::wrong_length);
  std::vector<std::uint8_t> answer(4);
  put_be32(answer.data(), store_.content().fs_capacity);
  return {std::move(answer), sw::ok};
}

// P1 and P2 together form the byte offset, so 01 20 starts at 0x120. An offset at or past the end
// is an error, not an empty answer, so a successful read returns at least one byte.
card_os::response card_os::read_oem(const command_apdu& c) {
  if (!c.data.empty() || !c.has_le || c.ne > max_answer()) return status(sw::wrong_length);
  const std::vector<std::uint8_t>& area = store_.content().oem_area;
  const std::size_t offset = c.p1p2();
  if (offset >= area.size()) return status(sw::offset_outside);
  // Near the end of the area the answer is shorter than asked; hosts stop reading there.
  const std::size_t n = std::min<std::size_t>(c.ne, area.size() - offset);
  return {{area.begin() + static_cast<std::ptrdiff_t>(offset),
           area.begin() + static_cast<std::ptrdiff_t>(offset + n)},
          sw::ok};
}

// Takes the same P1P2 offset as read_oem(), but never writes part of the data: a piece that would
// run past the end is refused whole.
card_os::response card_os::write_oem(const command_apdu& c) {
  if (c.data.empty() || c.has_le) return status(sw::wrong_length);
  const std::size_t offset = c.p1p2();
  if (offset >= k_oem_area_size) return status(sw::offset_outside);
  // Written as a subtraction from the size, which cannot wrap because the offset was checked just
  // above. With 4 bytes left in the area, 5 bytes of data are refused.
  if (c.data.size() > k_oem_area_size - offset) return status(sw::not_enough_memory);
  if (!store_.update([&](token_content& t) {
        std::copy(c.data.begin(), c.data.end(),
                  t.oem_area.begin() + static_cast<std::ptrdiff_t>(offset));
      }))
    return status(sw::memory_failure);
  return status(sw::ok);
}

// This and the next two handlers share one instruction between key types and choose by P1 alone.
// P1 values other than the RSA one go to the general handler, which has to refuse those it does
// not know.
card_os::response card_os::gen_ext_key_pair_for(const command_apdu& c) {
  return c.p1 == k_ext_p1_rsa ? gen_ext_rsa_key_pair(c) : gen_ext_key_pair(c);
}

card_os::response card_os::export_ext_public_key_for(const command_apdu& c) {
  return c.p1 == k_ext_p1_rsa ? export_ext_rsa_pub_key(c) : export_ext_public_key(c);
}

// execute() tests the same P1 value to decide whether this command may be chained, so the two
// conditions have to change together.
card_os::response card_os::import_ext_key_to_ram_for(const command_apdu& c) {
  return c.p1 == k_ext_p1_rsa ? import_ext_rsa_to_ram(c) : import_ext_key_to_ram(c);
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// Session keys and the symmetric cipher commands: "SetSessionKey", "DestroySessionKey", the
// cipher Init, Update and Final commands, the MAC commands, and the reserved application and
// container that hold keys set from plain values.
#include <zelvar_q5/skf_types.h>

#include <openssl/rand.h>

#include <algorithm>

#include "core/card_os.h"
#include "core/command_data.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

// The 32 bytes are required whatever the algorithm: for a 16-byte key the data is 8 + 32 = 40
// bytes, of which bytes 8 to 23 are used and the rest are ignored.
constexpr std::size_t k_key_field = 32;  // "SetSessionKey" INS 12 carries the key in 32 bytes
constexpr std::size_t k_key_header = 6;  // app, cont, key

// The comparison takes both ends of both ranges, so the lengths must match too; a prefix of the
// reserved name is refused.
bool is_reserved_name(std::span<const std::uint8_t> name) {
  return std::equal(name.begin(), name.end(), k_reserved_name.begin(), k_reserved_name.end());
}

// SM1 and SSF33 exist only in hardware: the token knows their identifiers but has no engine.
bool is_unavailable(std::uint32_t algorithm) {
  // The low byte is the mode and the rest the family, so 0x101 and 0x210 match while 0x401 does
  // not. The mode must be a single listed bit: 0x103 falls through to the key length check
  // instead.
  const std::uint32_t family = algorithm & 0xFFFFFF00U;
  const std::uint32_t mode = algorithm & 0xFFU;
  return (family == 0x100 || family == 0x200) &&
         (mode == 0x01 || mode == 0x02 || mode == 0x04 || mode == 0x08 || mode == 0x10);
}

// The ECB variant of an algorithm: what a MAC key runs in.
std::uint32_t ecb_of(std::uint32_t algorithm) {
  // Identifiers with the top bit set give up their low four bits, the others their low five,
  // because there 0x10 is a mode bit as well. So 0x410 and 0x402 both become 0x401.
  if ((algorithm & 0x80000000U) != 0) return (algorithm & ~0x0FU) | 0x01U;
  return (algorithm & ~0x1FU) | 0x01U;
}

// The low five bits must be exactly 0x10, as in 0x410. Such a key can be set, but cipher_init
// refuses it and only the MAC commands run it.
bool is_mac_only(std::uint32_t algorithm) {
  return (algorithm & 0x80000000U) == 0 && (algorithm & 0x1FU) == 0x10;
}

// True for 0x404 and 0x408, false for 0x401, 0x402 and any identifier with the top bit set.
// cipher_final lets a partial last block through only when this is true.
bool is_stream(std::uint32_t algorithm) {
  return (algorithm & 0x80000000U) == 0 && (algorithm & 0x0CU) != 0;
}

// The key length of an algorithm the token takes keys for; 0 for any other.
std::size_t key_length_of(std::uint32_t algorithm) {
  if (is_mac_only(algorithm)) return bulk_cipher::key_length(ecb_of(algorithm));
  return bulk_cipher::key_length(algorithm);
}

struct key_address {
  std::uint16_t app;
  std::uint16_t cont;
  std::uint16_t key;
};

// The data must hold at least six bytes, since subspan does not check its range; callers test the
// length first.
key_address address_of(std::span<const std::uint8_t> data) {
  return {get_be16(data.subspan(0, 2)), get_be16(data.subspan(2, 2)), get_be16(data.subspan(4, 2))};
}

// Init data after the key address: IVLen (2), IV, PaddingType (4), FeedBitLen (4).
struct init_parameters {
  // A view into the command's data, not a copy, so it must not outlive the command.
  std::span<const std::uint8_t> iv;
  std::uint32_t padding = 0;
};

bool read_parameters(std::span<const std::uint8_t> data, init_parameters& out) {
  if (data.size() < k_key_header + 2) return false;
  const std::size_t iv_length = get_be16(data.subspan(k_key_header, 2));
  // The total must match exactly: a 16-byte IV needs 6 + 2 + 16 + 8 = 32 bytes, no IV needs 16.
  // The last four bytes, FeedBitLen, are counted here but never read.
  if (iv_length > 32 || data.size() != k_key_header + 2 + iv_length + 8) return false;
  out.iv = data.subspan(k_key_header + 2, iv_length);
  out.padding = get_be32(data.subspan(k_key_header + 2 + iv_length, 4));
  return true;
}

void add_pkcs7(std::vector<std::uint8_t>& data, std::size_t block) {
  // The result is between 1 and the block size, never 0: with 16-byte blocks, 13 bytes get three
  // bytes of 03 and 16 bytes get sixteen of 0x10.
  const std::size_t pad = block - data.size() % block;
  data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
}

bool strip_pkcs7(std::vector<std::uint8_t>& data, std::size_t block) {
  if (data.empty()) return false;
  const std::size_t pad = data.back();
  // The range is tested before the bytes are compared, so the iterator below cannot step back past
  // the start of the data.
  if (pad == 0 || pad > block || pad > data.size()) return false;
  if (!std::all_of(data.end() - static_cast<std::ptrdiff_t>(pad), data.end(),
                   [&](std::uint8_t b) { return b == pad; })) {
    return false;
  }
  data.resize(data.size() - pad);
  return true;
}

// One CBC-MAC step per whole block of data: state = E(state XOR block).
bool mac_blocks(session_key& key, std::span<const std::uint8_t> data) {
  // The block size is the length of mac_state, which mac_init sets; it must not be zero, or the
  // loop below would not advance.
  const std::size_t block = key.mac_state.size();
  std::vector<std::uint8_t> x(block);
  for (std::size_t at = 0; at + block <= data.size(); at += block) {
    for (std::size_t i = 0; i < block; ++i) x[i] = key.mac_state[i] ^ data[at + i];
    if (!key.mac_engine.transform(true, x, key.mac_state)) return false;
    // Lets mac_final tell a message that ended on a block boundary from one that had no data.
    key.mac_any_block = true;
  }
  return true;
}

}  // namespace

bool card_os::container_known(std::uint16_t app, std::uint16_t cont) {
  if (app == k_reserved_application) return cont == k_reserved_container;
  return store_.container(app, cont).has_value();
}

// Null stands for both short data and an unknown key, so handlers check the length first where the
// two need different status words. The pointer is borrowed from session_keys_.
session_key* card_os::addressed_key(std::span<const std::uint8_t> data) {
  if (data.size() < k_key_header) return nullptr;
  const key_address at = address_of(data);
  return session_keys_.find(at.app, at.cont, at.key);
}

// Drops the bulk channel as well when it points at this key's engine. The MAC fields are left
// alone, so a MAC can stay open on a key while its cipher operation ends.
void card_os::end_cipher(session_key& key) {
  key.cipher_use = session_key::use::none;
  key.engine.clear();
  if (channel_ == &key.engine) channel_ = nullptr;
}

card_os::response card_os::open_reserved_application() {
  // As an application's answer: create-file rights, four reserved bytes, the identifier.
  std::vector<std::uint8_t> answer;
  append_le32(answer, 0xFF);
  answer.insert(answer.end(), 4, 0);
  append_be16(answer, k_reserved_application);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::open_reserved_container(const command_apdu& c) {
  // The reserved application holds the reserved container and nothing else.
  if (!is_reserved_name(c.data.subspan(2))) return status(sw::application_not_found);
  std::vector<std::uint8_t> answer;
  append_be16(answer, k_reserved_container);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::set_session_key(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  const bool plain = c.ins == 0x12;
  // INS 0x12 brings the key itself and needs 40 bytes; the other form needs 8 and gets a random
  // key.
  if (c.data.size() != 8 + (plain ? k_key_field : 0)) return status(sw::wrong_length);
  const std::uint16_t app = get_be16(c.data.subspan(0, 2));
  const std::uint16_t cont = get_be16(c.data.subspan(2, 2));
  const std::uint32_t algorithm = get_be32(c.data.subspan(4, 4));
  if (!container_known(app, cont)) return status(sw::file_not_found);
  // Asked before the key length, so that a known algorithm without an engine answers
  // function_not_supported and not wrong_data.
  if (is_unavailable(algorithm)) return status(sw::function_not_supported);
  const std::size_t length = key_length_of(algorithm);
  if (length == 0) return status(sw::wrong_data);
  auto key = std::make_unique<session_key>();
  key->algorithm = algorithm;
  key->value.resize(length);
  if (plain) {
    std::copy_n(c.data.begin() + 8, length, key->value.begin());
  } else if (RAND_bytes(key->value.data(), static_cast<int>(length)) != 1) {
    return status(sw::no_diagnosis);
  }
  const std::uint16_t id = session_keys_.add(app, cont, std::move(key));
  // 0 is the table's sign that the key was not taken, so it never reaches the host as an
  // identifier.
  if (id == 0) return status(sw::not_enough_memory);
  std::vector<std::uint8_t> answer;
  append_be16(answer, id);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::destroy_session_key(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_key_header || c.has_le) return status(sw::wrong_length);
  session_key* key = addressed_key(c.data);
  if (key == nullptr) return status(sw::key_not_found);
  // This must come before the erase: channel_ may point at the engine inside this key and would
  // otherwise be left dangling.
  end_cipher(*key);
  const key_address at = address_of(c.data);
  session_keys_.erase(at.app, at.cont, at.key);
  return status(sw::ok);
}

card_os::response card_os::cipher_init(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  init_parameters parameters;
  if (!read_parameters(c.data, parameters)) return status(sw::wrong_length);
  session_key* key = addressed_key(c.data);
  if (key == nullptr) return status(sw::key_not_found);
  // The running operation ends before the remaining checks, so an init refused below leaves the
  // key with no cipher operation, not with the old one.
  end_cipher(*key);
  if (is_mac_only(key->algorithm)) return status(sw::function_not_supported);
  if (parameters.padding > 1) return status(sw::wrong_data);
  // ECB ignores the IV; the chained modes take one block exactly.
  if (!key->engine.arm(key->algorithm, key->value, parameters.iv)) return status(sw::wrong_data);
  const bool encrypt = c.ins == 0xA4;
  key->cipher_use = encrypt ? session_key::use::encrypt : session_key::use::decrypt;
  key->padding = parameters.padding;
  // The bulk channel carries no key identifier: it serves the key initialised last.
  channel_ = &key->engine;
  channel_encrypts_ = encrypt ? 1 : 0;
  return status(sw::ok);
}

card_os::response card_os::cipher_update(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() < k_key_header) return status(sw::wrong_length);
  session_key* key = addressed_key(c.data);
  if (key == nullptr) return status(sw::key_not_found);
  // INS selects the direction, which must be the one cipher_init recorded. A key that was never
  // initialised, or whose operation has ended, has use none and fails the same test.
  const auto wanted = c.ins == 0xA8 ? session_key::use::encrypt : session_key::use::decrypt;
  if (key->cipher_use != wanted) return status(sw::conditions_not_satisfied);
  const auto in = c.data.subspan(k_key_header);
  // Whole blocks are required here in the stream modes too; a partial tail can only go to
  // cipher_final. Empty data is accepted and gives an empty answer.
  if (in.size() % key->engine.block_size() != 0) return status(sw::wrong_length);
  std::vector<std::uint8_t> out(in.size());
  if (!in.empty() && !key->engine.transform(wanted == session_key::use::encrypt, in, out)) {
    // After an engine failure the chaining state cannot be relied on, so the host has to start
    // again with cipher_init.
    end_cipher(*key);
    return status(sw::no_diagnosis);
  }
  return {std::move(out), sw::ok};
}

card_os::response card_os::cipher_final(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() < k_key_header) return status(sw::wrong_length);
  session_key* key = addressed_key(c.data);
  if (key == nullptr) return status(sw::key_not_found);
  const bool encrypt = c.ins == 0xAA;
  if (key->cipher_use != (encrypt ? session_key::use::encrypt : session_key::use::decrypt))
    return status(sw::conditions_not_satisfied);
  const std::size_t block = key->engine.block_size();
  std::vector<std::uint8_t> in(c.data.begin() + k_key_header, c.data.end());
  const bool stream = is_stream(key->algorithm);
  // Padding type 1: the token pads (PKCS #7, a whole block when the data fills its blocks) and
  // strips the padding again; without it, ECB and CBC take whole blocks only.
  if (encrypt && key->padding == 1) add_pkcs7(in, block);
  // Padded encryption always passes, as add_pkcs7 has just filled the block. With 17 bytes and
  // 16-byte blocks, unpadded ECB or CBC and any padded decryption stop here, while an unpadded
  // 0x404 goes on to transform_last.
  if (in.size() % block != 0 && (!stream || key->padding == 1)) {
    end_cipher(*key);
    return status(sw::wrong_length);
  }
  std::vector<std::uint8_t> out(in.size());
  bool ran = true;
  if (in.size() % block != 0) {
    ran = key->engine.transform_last(encrypt, in, out);
  } else if (!in.empty()) {
    ran = key->engine.transform(encrypt, in, out);
  }
  // Decrypting no data with padding type 1 fails here, because there is no padding byte to read.
  // The engine's own failure is still reported first, by the order of the checks below.
  const bool stripped = encrypt || key->padding != 1 || strip_pkcs7(out, block);
  end_cipher(*key);
  if (!ran) return status(sw::no_diagnosis);
  if (!stripped) return status(sw::wrong_data);
  if (out.size() > max_answer()) return status(sw::wrong_length);
  return {std::move(out), sw::ok};
}

card_os::response card_os::mac_init(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  init_parameters parameters;
  if (!read_parameters(c.data, parameters)) return status(sw::wrong_length);
  session_key* key = addressed_key(c.data);
  if (key == nullptr) return status(sw::key_not_found);
  // Cleared before the checks, so a refused init leaves no MAC open on this key.
  key->mac_active = false;
  if (parameters.padding > 1) return status(sw::wrong_data);
  const std::uint32_t ecb = ecb_of(key->algorithm);
  const std::size_t block = bulk_cipher::block_length(ecb);
  // No IV is a zero IV; otherwise one block.
  if (!parameters.iv.empty() && parameters.iv.size() != block) return status(sw::wrong_data);
  // The engine runs in ECB with no IV because mac_blocks does the chaining itself; the IV goes
  // into mac_state instead.
  if (!key->mac_engine.arm(ecb, key->value, {})) return status(sw::function_not_supported);
  key->mac_state.assign(block, 0);
  std::copy(parameters.iv.begin(), parameters.iv.end(), key->mac_state.begin());
  key->mac_pending.clear();
  key->mac_padding = parameters.padding;
  key->mac_any_block = false;
  key->mac_active = true;
  return status(sw::ok);
}

card_os::response card_os::mac_update(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() < k_key_header) return status(sw::wrong_length);
  session_key* key = addressed_key(c.data);
  if (key == nullptr) return status(sw::key_not_found);
  if (!key->mac_active) return status(sw::conditions_not_satisfied);
  key->mac_pending.insert(key->mac_pending.end(), c.data.begin() + k_key_header, c.data.end());
  const std::size_t block = key->mac_state.size();
  // Only whole blocks are processed and the rest waits: 10 pending bytes plus 30 new ones make 40,
  // so with 16-byte blocks 32 are consumed and 8 stay.
  const std::size_t whole = key->mac_pending.size() / block * block;
  if (!mac_blocks(*key, std::span(key->mac_pending).first(whole))) {
    key->mac_active = false;
    return status(sw::no_diagnosis);
  }
  key->mac_pending.erase(key->mac_pending.begin(),
                         key->mac_pending.begin() + static_cast<std::ptrdiff_t>(whole));
  return status(sw::ok);
}

card_os::response card_os::mac_final(const command_apdu& c) {
  // The final data takes the same path as an update, which also checks the address and the state.
  // Afterwards less than one block is pending, and the key lookup below is known to succeed.
  if (response r = mac_update(c); r.sw != sw::ok) return r;
  session_key* key = addressed_key(c.data);
  key->mac_active = false;
  const std::size_t block = key->mac_state.size();
  // Padding type 1: ISO/IEC 9797-1 method 2 (80, then zeros to the block). Otherwise method 1:
  // zeros to the block, one zero block for no data at all.
  std::vector<std::uint8_t> last = key->mac_pending;
  if (key->mac_padding == 1) {
    last.push_back(0x80);
    // At most block - 1 bytes were pending, so the 80 always fits and resize only grows: 15 bytes
    // end in 80 exactly, and none become 80 and fifteen zeros.
    last.resize(block, 0);
  } else if (!last.empty() || !key->mac_any_block) {
    // Skipped when the data ended on a block boundary: last stays empty, mac_blocks does nothing,
    // and the state already is the MAC.
    last.resize(block, 0);
  }
  if (!mac_blocks(*key, last)) return status(sw::no_diagnosis);
  return {key->mac_state, sw::ok};
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// RSA commands: key pairs of container slots (generated, imported plain or wrapped), PKCS#1 v1.5
// signatures and encryption, raw operations, session keys exported under a given public key, and
// the working-memory key pair of the external-key commands.
//
// The signing commands' P1 and P2: P1 names the key (0 the exchange pair, 1 the signing pair; 2
// is the standard command's own choice: the container's signing pair for "RSASignData", the
// public key carried in the data for "RSAVerify"); P2 is the hash the token applies before
// padding (1 SM3, 2 SHA-1, 3 SHA-256) or 0x80, no hash: the data is padded as it is given.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "core/card_os.h"
#include "core/command_data.h"
#include "core/rsa_keys.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

// P1 of the slot commands: 0 the exchange pair, 1 the signing pair, 2 the command's own key.
constexpr std::uint8_t k_p1_signing = 1;
constexpr std::uint8_t k_p1_standard = 2;
constexpr std::uint8_t k_ext_rsa = 1;  // P1 of the external-key commands: the RSA pair

struct wiped {
  std::vector<std::uint8_t> bytes;
  wiped() = default;
  explicit wiped(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  wiped(const wiped&) = delete;
  wiped& operator=(const wiped&) = delete;
  ~wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

bool known_hash(std::uint8_t code) {
  return code == k_hash_sm3 || code == k_hash_sha1 || code == k_hash_sha256 || code == k_hash_none;
}

bool strip_padding(std::vector<std::uint8_t>& data, std::size_t block) {
  if (data.empty() || data.size() % block != 0) return false;
  const std::size_t pad = data.back();
  if (pad == 0 || pad > block) return false;
  if (!std::all_of(data.end() - static_cast<std::ptrdiff_t>(pad), data.end(),
                   [&](std::uint8_t b) { return b == pad; }))
    return false;
  data.resize(data.size() - pad);
  return true;
}

}  // namespace

void card_os::drop_rsa_chain() {
  if (!rsa_chain_.bytes.empty()) OPENSSL_cleanse(rsa_chain_.bytes.data(), rsa_chain_.bytes.size());
  if (!rsa_chain_.wrapped.empty())
    OPENSSL_cleanse(rsa_chain_.wrapped.data(), rsa_chain_.wrapped.size());
  rsa_chain_ = {};
}

bool card_os::rsa_chain_command(const command_apdu& c) {
  const std::uint8_t cla = c.cla & static_cast<std::uint8_t>(~k_cla_chain);
  return (cla == 0x80 && c.ins == 0x56) || (cla == 0xC0 && c.ins == 0x20) ||
         (cla == 0xC0 && c.ins == 0x84 && c.p1 == k_ext_rsa);
}

std::optional<container_record> card_os::rsa_container(std::span<const std::uint8_t> data,
                                                       bool private_use,
                                                       std::uint16_t& status_word) {
  status_word = sw::wrong_length;
  if (data.size() < 4) return std::nullopt;
  const std::uint16_t app = get_be16(data.subspan(0, 2));
  const std::uint16_t cont = get_be16(data.subspan(2, 2));
  status_word = sw::file_not_found;
  std::optional<container_record> found = store_.container(app, cont);
  if (!found) return std::nullopt;
  status_word = sw::security_not_satisfied;
  if (private_use && !pin_verified(app, pin_type::user)) return std::nullopt;
  status_word = sw::ok;
  return found;
}

pkey_ptr card_os::rsa_slot_key(std::uint16_t cont, bool sign, std::uint16_t& status_word) {
  pkey_ptr key = load_slot_key(store_, cont, sign);
  status_word = sw::key_not_found;
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") == 0) return nullptr;
  status_word = sw::ok;
  return key;
}

card_os::response card_os::rsa_store(std::uint16_t app, std::uint16_t cont, bool sign,
                                     EVP_PKEY* key) {
  const std::optional<container_record> row = store_.container(app, cont);
  if (!row) return status(sw::file_not_found);
  // A container holds key pairs of one algorithm.
  if (row->sign_alg == k_slot_sm2 || row->exchange_alg == k_slot_sm2)
    return status(sw::conditions_not_satisfied);
  switch (store_slot_key(store_, row->id, sign, key)) {
    case store_status::ok:
      return status(sw::ok);
    case store_status::not_found:
      return status(sw::file_not_found);
    default:
      return status(sw::memory_failure);
  }
}

card_os::response card_os::gen_rsa_key_pair(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != 6) return status(sw::wrong_length);
  std::uint16_t why = 0;
  const std::optional<container_record> cont = rsa_container(c.data, true, why);
  if (!cont) return status(why);
  const std::uint16_t bits = get_be16(c.data.subspan(4, 2));
  if (!rsa_bits_supported(bits)) return status(sw::wrong_data);
  const pkey_ptr key = rsa_generate(bits, hardware_.rsa_key_pool);
  if (!key) return status(sw::no_diagnosis);
  if (response stored = rsa_store(cont->app, cont->id, true, key.get()); stored.sw != sw::ok)
    return stored;
  return {rsa_public_answer(key.get()), sw::ok};
}

card_os::response card_os::rsa_import_chain(const command_apdu& c) {
  const bool wrapped_form = c.ins == 0x56;
  if (!rsa_chain_.active) {
    // The header: where the key goes and how long the key data will be.
    if (!c.chained() || c.p2 != 0) return status(c.chained() ? sw::wrong_p1p2 : sw::wrong_length);
    std::uint16_t why = 0;
    const std::optional<container_record> cont = rsa_container(c.data, true, why);
    if (!cont) return status(why);
    rsa_chain_.ins = c.ins;
    rsa_chain_.app = cont->app;
    rsa_chain_.container = cont->id;
    if (wrapped_form) {
      if (c.p1 != 0) return status(sw::wrong_p1p2);
      // app, cont, algorithm (4), wrapped length (4), wrapped key, 0 (4), key data length (4)
      if (c.data.size() < 12) return status(sw::wrong_length);
      const std::uint32_t wrapped_length = get_be32(c.data.subspan(8, 4));
      if (wrapped_length > 512 || c.data.size() != 12 + wrapped_length + 8)
        return status(sw::wrong_length);
      rsa_chain_.algorithm = get_be32(c.data.subspan(4, 4));
      rsa_chain_.wrapped.assign(c.data.begin() + 12, c.data.begin() + 12 + wrapped_length);
      rsa_chain_.length = get_be32(c.data.subspan(16 + wrapped_length, 4));
      if (rsa_chain_.length == 0 || rsa_chain_.length > 4096) {
        drop_rsa_chain();
        return status(sw::wrong_length);
      }
      rsa_chain_.sign = false;
    } else {
      if (c.p1 > k_p1_signing) return status(sw::wrong_p1p2);
      if (c.data.size() != 4) return status(sw::wrong_length);
      rsa_chain_.length = k_rsa_blob_size;
      rsa_chain_.sign = c.p1 == k_p1_signing;
    }
    rsa_chain_.active = true;
    return status(sw::ok);
  }
  if (c.p1 != (wrapped_form ? 0 : (rsa_chain_.sign ? 1 : 0)) || c.p2 != 0) {
    drop_rsa_chain();
    return status(sw::wrong_p1p2);
  }
  if (c.data.size() > rsa_chain_.length - rsa_chain_.bytes.size()) {
    drop_rsa_chain();
    return status(sw::wrong_length);
  }
  rsa_chain_.bytes.insert(rsa_chain_.bytes.end(), c.data.begin(), c.data.end());
  if (c.chained()) return status(sw::ok);
  // The last piece: the key data must be whole.
  if (rsa_chain_.bytes.size() != rsa_chain_.length) {
    drop_rsa_chain();
    return status(sw::wrong_length);
  }
  response r = wrapped_form ? rsa_import_wrapped() : rsa_import_blob(rsa_chain_.bytes);
  drop_rsa_chain();
  return r;
}

card_os::response card_os::rsa_import_blob(std::span<const std::uint8_t> blob) {
  const pkey_ptr key = rsa_from_blob(blob);
  if (!key) return status(sw::wrong_data);
  return rsa_store(rsa_chain_.app, rsa_chain_.container, rsa_chain_.sign, key.get());
}

card_os::response card_os::rsa_import_wrapped() {
  // The session key comes wrapped under the container's signing key pair; the key data is the
  // private blob, PKCS #7 padded and encrypted under it (zero IV in the chained modes).
  std::uint16_t why = 0;
  const pkey_ptr unwrap = rsa_slot_key(rsa_chain_.container, true, why);
  if (!unwrap) return status(why);
  std::optional<std::vector<std::uint8_t>> opened =
      rsa_run(unwrap.get(), rsa_op::decrypt, rsa_chain_.wrapped);
  if (!opened) return status(sw::wrong_data);
  const wiped session(std::move(*opened));
  const std::size_t key_length = bulk_cipher::key_length(rsa_chain_.algorithm);
  if (key_length == 0) return status(sw::function_not_supported);
  if (session.bytes.size() != key_length) return status(sw::wrong_data);
  bulk_cipher cipher;
  const std::vector<std::uint8_t> iv(bulk_cipher::block_length(rsa_chain_.algorithm), 0);
  if (!cipher.arm(rsa_chain_.algorithm, session.bytes, iv) || cipher.stream())
    return status(sw::function_not_supported);
  wiped plain(std::vector<std::uint8_t>(rsa_chain_.bytes.size()));
  if (!cipher.transform(false, rsa_chain_.bytes, plain.bytes) ||
      !strip_padding(plain.bytes, cipher.block_size()))
    return status(sw::wrong_data);
  return rsa_import_blob(plain.bytes);
}

card_os::response card_os::rsa_sign(const command_apdu& c) {
  const bool standard = (c.cla & static_cast<std::uint8_t>(~k_cla_chain)) == 0x80;
  if (standard ? c.p1 != k_p1_standard : c.p1 > k_p1_signing) return status(sw::wrong_p1p2);
  if (!known_hash(c.p2)) return status(sw::wrong_p1p2);
  std::uint16_t why = 0;
  const std::optional<container_record> cont = rsa_container(c.data, true, why);
  if (!cont) return status(why);
  const pkey_ptr key = rsa_slot_key(cont->id, standard || c.p1 == k_p1_signing, why);
  if (!key) return status(why);
  const std::optional<std::vector<std::uint8_t>> input = rsa_signing_input(c.p2, c.data.subspan(4));
  if (!input) return status(sw::no_diagnosis);
  std::optional<std::vector<std::uint8_t>> signature = rsa_run(key.get(), rsa_op::sign, *input);
  if (!signature) return status(sw::wrong_length);
  return {std::move(*signature), sw::ok};
}

card_os::response card_os::rsa_verify(const command_apdu& c) {
  const bool standard = (c.cla & static_cast<std::uint8_t>(~k_cla_chain)) == 0x80;
  if (standard ? c.p1 != k_p1_standard : c.p1 > k_p1_signing) return status(sw::wrong_p1p2);
  if (!known_hash(c.p2)) return status(sw::wrong_p1p2);
  pkey_ptr key;
  std::span<const std::uint8_t> rest;
  if (standard) {
    // public key wire, data length (4), data, signature length (2), signature
    std::size_t used = 0;
    key = rsa_public_from_wire(c.data, &used);
    if (!key) return status(sw::wrong_data);
    rest = c.data.subspan(used);
  } else {
    // app, cont, data length (4), data, signature
    std::uint16_t why = 0;
    const std::optional<container_record> cont = rsa_container(c.data, false, why);
    if (!cont) return status(why);
    key = rsa_slot_key(cont->id, c.p1 == k_p1_signing, why);
    if (!key) return status(why);
    rest = c.data.subspan(4);
  }
  if (rest.size() < 4) return status(sw::wrong_length);
  const std::uint32_t length = get_be32(rest.subspan(0, 4));
  if (length > rest.size() - 4) return status(sw::wrong_length);
  const std::span<const std::uint8_t> data = rest.subspan(4, length);
  std::span<const std::uint8_t> signature = rest.subspan(4 + length);
  if (standard) {
    if (signature.size() < 2) return status(sw::wrong_length);
    const std::uint16_t signature_length = get_be16(signature.subspan(0, 2));
    if (signature.size() != 2u + signature_length) return status(sw::wrong_length);
    signature = signature.subspan(2);
  }
  if (signature.size() != rsa_size(key.get())) return status(sw::wrong_length);
  const std::optional<std::vector<std::uint8_t>> expected = rsa_signing_input(c.p2, data);
  if (!expected) return status(sw::no_diagnosis);
  const std::optional<std::vector<std::uint8_t>> recovered =
      rsa_run(key.get(), rsa_op::verify_recover, signature);
  if (!recovered || recovered->size() != expected->size() ||
      CRYPTO_memcmp(recovered->data(), expected->data(), expected->size()) != 0)
    return status(sw::wrong_data);
  return status(sw::ok);
}

card_os::response card_os::rsa_export_session_key(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  const bool existing = c.ins == 0x5C;
  const std::size_t header = existing ? 6 : 8;  // app, cont, then key (2) or algorithm (4)
  if (c.data.size() < header) return status(sw::wrong_length);
  const std::uint16_t app = get_be16(c.data.subspan(0, 2));
  const std::uint16_t cont = get_be16(c.data.subspan(2, 2));
  if (!container_known(app, cont)) return status(sw::file_not_found);
  std::size_t used = 0;
  const pkey_ptr wrap = rsa_public_from_wire(c.data.subspan(header), &used);
  if (!wrap || header + used != c.data.size()) return status(sw::wrong_data);
  if (existing) {
    session_key* key = session_keys_.find(app, cont, get_be16(c.data.subspan(4, 2)));
    if (key == nullptr) return status(sw::key_not_found);
    std::optional<std::vector<std::uint8_t>> sealed =
        rsa_run(wrap.get(), rsa_op::encrypt, key->value);
    if (!sealed) return status(sw::no_diagnosis);
    return {std::move(*sealed), sw::ok};
  }
  const std::uint32_t algorithm = get_be32(c.data.subspan(4, 4));
  const std::size_t length = bulk_cipher::key_length(algorithm);
  if (length == 0) return status(sw::function_not_supported);
  auto key = std::make_unique<session_key>();
  key->algorithm = algorithm;
  key->value.resize(length);
  if (RAND_bytes(key->value.data(), static_cast<int>(length)) != 1) return status(sw::no_diagnosis);
  std::optional<std::vector<std::uint8_t>> sealed =
      rsa_run(wrap.get(), rsa_op::encrypt, key->value);
  if (!sealed) return status(sw::no_diagnosis);
  // The answer must fit before the key is kept: a key whose wrapped value never left would hold
  // a table place that no host can name.
  if (c.has_le && 2 + sealed->size() > c.ne) return status(sw::wrong_length);
  const std::uint16_t id = session_keys_.add(app, cont, std::move(key));
  if (id == 0) return status(sw::not_enough_memory);
  std::vector<std::uint8_t> answer;
  answer.reserve(2 + sealed->size());
  append_be16(answer, id);
  answer.insert(answer.end(), sealed->begin(), sealed->end());
  return {std::move(answer), sw::ok};
}

card_os::response card_os::ext_rsa_public(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  std::size_t used = 0;
  const pkey_ptr key = rsa_public_from_wire(c.data, &used);
  if (!key) return status(sw::wrong_data);
  const std::span<const std::uint8_t> rest = c.data.subspan(used);
  if (rest.size() < 4 || get_be32(rest.subspan(0, 4)) != rest.size() - 4)
    return status(sw::wrong_length);
  std::optional<std::vector<std::uint8_t>> out =
      rsa_run(key.get(), c.p1 == 1 ? rsa_op::encrypt : rsa_op::raw_public, rest.subspan(4));
  if (!out) return status(sw::wrong_data);
  return {std::move(*out), sw::ok};
}

card_os::response card_os::rsa_slot_operation(const command_apdu& c) {
  if (c.p1 > k_p1_signing || c.p2 != 0) return status(sw::wrong_p1p2);
  // INS 14 raw public, 16 raw private, 18 PKCS #1 encryption, 1A decryption.
  const rsa_op op = c.ins == 0x14   ? rsa_op::raw_public
                    : c.ins == 0x16 ? rsa_op::raw_private
                    : c.ins == 0x18 ? rsa_op::encrypt
                                    : rsa_op::decrypt;
  const bool private_use = op == rsa_op::raw_private || op == rsa_op::decrypt;
  std::uint16_t why = 0;
  const std::optional<container_record> cont = rsa_container(c.data, private_use, why);
  if (!cont) return status(why);
  const pkey_ptr key = rsa_slot_key(cont->id, c.p1 == k_p1_signing, why);
  if (!key) return status(why);
  std::optional<std::vector<std::uint8_t>> out = rsa_run(key.get(), op, c.data.subspan(4));
  if (!out) return status(sw::wrong_data);
  return {std::move(*out), sw::ok};
}

card_os::response card_os::gen_ext_rsa_key_pair(const command_apdu& c) {
  if (c.p1 != k_ext_rsa || c.p2 != 1) return status(sw::wrong_p1p2);
  if (c.data.size() != 2) return status(sw::wrong_length);
  const std::uint16_t bits = get_be16(c.data);
  if (!rsa_bits_supported(bits)) return status(sw::wrong_data);
  pkey_ptr key = rsa_generate(bits, hardware_.rsa_key_pool);
  if (!key) return status(sw::no_diagnosis);
  std::vector<std::uint8_t> public_part;
  std::vector<std::uint8_t> private_part;
  if (!rsa_to_blob_parts(key.get(), public_part, private_part)) return status(sw::no_diagnosis);
  ram_rsa_key_ = std::move(key);
  return {std::move(private_part), sw::ok};
}

card_os::response card_os::export_ext_rsa_pub_key(const command_apdu& c) {
  if (c.p1 != k_ext_rsa || c.p2 != 0) return status(sw::wrong_p1p2);
  if (!c.data.empty()) return status(sw::wrong_length);
  if (!ram_rsa_key_) return status(sw::key_not_found);
  std::vector<std::uint8_t> public_part;
  std::vector<std::uint8_t> private_part;
  if (!rsa_to_blob_parts(ram_rsa_key_.get(), public_part, private_part))
    return status(sw::no_diagnosis);
  OPENSSL_cleanse(private_part.data(), private_part.size());
  return {std::move(public_part), sw::ok};
}

card_os::response card_os::import_ext_rsa_to_ram(const command_apdu& c) {
  if (c.p1 != k_ext_rsa || c.p2 != 0) return status(sw::wrong_p1p2);
  // Two commands: AlgID to PublicExponent with the chain bit, then the private numbers.
  if (c.chained()) {
    drop_rsa_chain();
    if (c.data.size() != k_rsa_blob_public_part) return status(sw::wrong_length);
    rsa_chain_.active = true;
    rsa_chain_.ins = c.ins;
    rsa_chain_.bytes.assign(c.data.begin(), c.data.end());
    return status(sw::ok);
  }
  if (!rsa_chain_.active || rsa_chain_.ins != c.ins || c.data.size() != k_rsa_blob_private_part) {
    drop_rsa_chain();
    return status(sw::wrong_length);
  }
  rsa_chain_.bytes.insert(rsa_chain_.bytes.end(), c.data.begin(), c.data.end());
  pkey_ptr key = rsa_from_blob(rsa_chain_.bytes);
  drop_rsa_chain();
  if (!key) return status(sw::wrong_data);
  ram_rsa_key_ = std::move(key);
  return status(sw::ok);
}

card_os::response card_os::rsa_ram_operation(const command_apdu& c) {
  // P1 1: the private key's raw operation, 0: the public key's.
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (!ram_rsa_key_) return status(sw::key_not_found);
  std::optional<std::vector<std::uint8_t>> out =
      rsa_run(ram_rsa_key_.get(), c.p1 == 1 ? rsa_op::raw_private : rsa_op::raw_public, c.data);
  if (!out) return status(sw::wrong_data);
  return {std::move(*out), sw::ok};
}

}  // namespace zq5::vtoken

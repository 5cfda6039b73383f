// SPDX-License-Identifier: Apache-2.0
// SM2 commands: key pairs of container slots (generated, imported enveloped or plain), signing,
// verification, encryption and decryption in the C1 C3 C2 wire form, session keys exported
// under a public key or imported wrapped for a slot key, the external key pair in working
// memory, the key exchange, and the public key export of both slot algorithms. Private keys of
// slots are used only with the user PIN verified.
#include <zelvar_q5/skf_types.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <optional>

#include "core/card_os.h"
#include "core/command_data.h"
#include "core/digest_state.h"
#include "core/sm2_engine.h"
#include "core/sm4.h"
#include "core/status_words.h"

namespace zq5::vtoken {
namespace {

constexpr std::size_t k_address = 4;          // app, cont
constexpr std::size_t k_public_wire = 68;     // BitLen, X, Y
// 4 + 1 + 32 + 32 + 32 + 4 bytes. A ciphertext on the wire is therefore always 105 bytes longer
// than its C2.
constexpr std::size_t k_cipher_header = 105;  // tag, 04, X, Y, HASH, CipherLen
constexpr std::size_t k_digest = 32;
constexpr std::uint32_t k_sm2_bits = 256;
constexpr std::uint32_t k_cipher_tag = 0x00000100;
constexpr std::uint32_t k_enveloped_tag = 0x00020400;
// 113 bytes come before the wrapped key (three 4-byte fields, 04, X, Y, HASH, its length) and 104
// after it (BitLen, X, Y, a 4-byte length, the 32-byte encrypted number).
constexpr std::size_t k_enveloped_fixed = 217;  // everything but the wrapped key
constexpr std::size_t k_wrapped_max = 64;
// The 4-byte BitLen and three 64-byte fields: X, Y and the private number.
constexpr std::size_t k_ext_record = 196;
// Two 4-byte fields, 128 bytes of public key and the 64-byte private number, which so starts at
// 136.
constexpr std::size_t k_ram_record = 200;
constexpr std::uint8_t k_p1_sm2 = 0x02;

// Wipes a private number however the function leaves.
struct secret32 {
  std::array<std::uint8_t, 32> bytes{};
  ~secret32() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct wiped_vector {
  std::vector<std::uint8_t> bytes;
  // Wipes what the vector holds at the end of its scope, on every return path. Copies made from it
  // are not covered, nor is a buffer it has given up by growing.
  ~wiped_vector() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Checks the form only: the length and the bit count. Whether the coordinates make a usable key is
// left to sm2::public_key, whose null result callers must test.
std::optional<sm2::point> read_point(std::span<const std::uint8_t> wire) {
  if (wire.size() != k_public_wire || get_be32(wire) != k_sm2_bits) return std::nullopt;
  sm2::point p;
  std::copy_n(wire.begin() + 4, 32, p.x.begin());
  std::copy_n(wire.begin() + 36, 32, p.y.begin());
  return p;
}

std::vector<std::uint8_t> point_wire(const sm2::point& p) {
  std::vector<std::uint8_t> out;
  out.reserve(k_public_wire);
  append_be32(out, k_sm2_bits);
  out.insert(out.end(), p.x.begin(), p.x.end());
  out.insert(out.end(), p.y.begin(), p.y.end());
  return out;
}

// The ciphertext wire form, exactly: nothing may follow it.
std::optional<sm2::ciphertext> read_cipher(std::span<const std::uint8_t> wire) {
  // The size is tested first, so the tag and the byte at 4 are read only when they exist.
  if (wire.size() < k_cipher_header || get_be32(wire) != k_cipher_tag || wire[4] != 0x04)
    return std::nullopt;
  const std::uint32_t length = get_be32(wire.subspan(101, 4));
  // The header is subtracted from the size, already known to be large enough, so a huge length
  // from the wire cannot wrap the sum. An empty C2 is refused.
  if (length == 0 || wire.size() - k_cipher_header != length) return std::nullopt;
  sm2::ciphertext c;
  std::copy_n(wire.begin() + 5, 32, c.c1.x.begin());
  std::copy_n(wire.begin() + 37, 32, c.c1.y.begin());
  std::copy_n(wire.begin() + 69, 32, c.hash.begin());
  c.c2.assign(wire.begin() + static_cast<std::ptrdiff_t>(k_cipher_header), wire.end());
  return c;
}

// The inverse of read_cipher: what this writes, that accepts, as long as C2 is not empty. A
// 16-byte C2 gives 121 bytes.
std::vector<std::uint8_t> cipher_wire(const sm2::ciphertext& c) {
  std::vector<std::uint8_t> out;
  out.reserve(k_cipher_header + c.c2.size());
  append_be32(out, k_cipher_tag);
  out.push_back(0x04);
  out.insert(out.end(), c.c1.x.begin(), c.c1.x.end());
  out.insert(out.end(), c.c1.y.begin(), c.c1.y.end());
  out.insert(out.end(), c.hash.begin(), c.hash.end());
  append_be32(out, static_cast<std::uint32_t>(c.c2.size()));
  out.insert(out.end(), c.c2.begin(), c.c2.end());
  return out;
}

// Four bytes the host does not read (the key length), then r and s.
std::vector<std::uint8_t> signature_answer(const std::array<std::uint8_t, 64>& rs) {
  std::vector<std::uint8_t> out;
  append_be32(out, k_sm2_bits);
  out.insert(out.end(), rs.begin(), rs.end());
  return out;
}

// A length-prefixed part at `at`: its 4-byte length, then the bytes. Advances `at`.
std::optional<std::span<const std::uint8_t>> counted(std::span<const std::uint8_t> data,
                                                     std::size_t& at) {
  // `at` must not be past the end, or the subtraction would wrap. Comparing with what remains,
  // instead of adding the length to `at`, keeps a length such as 0xFFFFFFFF from overflowing.
  if (data.size() - at < 4) return std::nullopt;
  const std::uint32_t length = get_be32(data.subspan(at, 4));
  at += 4;
  if (data.size() - at < length) return std::nullopt;
  const auto part = data.subspan(at, length);
  // With `at` 8 and a length of 5 the part is bytes 12 to 16 and `at` becomes 17. Bytes left over
  // are not an error here; callers compare `at` with the size to refuse them.
  at += length;
  return part;
}

// Z of one party: its ID and its public key.
std::optional<std::vector<std::uint8_t>> identity(std::span<const std::uint8_t> id,
                                                  const sm2::point& p) {
  return sm2_identity_digest(id, std::span<const std::uint8_t, 32>(p.x),
                             std::span<const std::uint8_t, 32>(p.y));
}

// A 32-byte number right-aligned in a 64-byte field whose leading half must be zero.
bool right_aligned(std::span<const std::uint8_t> field, std::span<std::uint8_t, 32> out) {
  if (field.size() != 64 ||
      !std::all_of(field.begin(), field.begin() + 32, [](std::uint8_t b) { return b == 0; }))
    return false;
  // Reached only when the field has passed, so `out` keeps its old content on failure.
  std::copy_n(field.begin() + 32, 32, out.begin());
  return true;
}

bool same_point(const sm2::point& a, const sm2::point& b) {
  return a.x == b.x && a.y == b.y;
}

}  // namespace

// The common start of the container commands: it reads the address, finds the container and, if
// asked, requires the user PIN of that application. `out` is written only when the status is ok,
// so callers return any other status at once.
card_os::response card_os::slot_container(const command_apdu& c, bool needs_pin,
                                          container_record& out) {
  if (c.data.size() < k_address) return status(sw::wrong_length);
  const std::uint16_t app = get_be16(c.data);
  const std::optional<container_record> found = store_.container(app, get_be16(c.data.subspan(2)));
  if (!found) return status(sw::application_not_found);
  if (needs_pin && !pin_verified(app, pin_type::user)) return status(sw::security_not_satisfied);
  out = *found;
  return status(sw::ok);
}

card_os::response card_os::store_sm2_key(const container_record& container, bool sign,
                                         EVP_PKEY* key) {
  // Both slots of a container hold keys of one algorithm.
  const std::uint8_t other = sign ? container.exchange_alg : container.sign_alg;
  // 0 means the other slot is empty. Only that slot is compared here, not the one about to be
  // written.
  if (other != 0 && other != k_slot_sm2) return status(sw::conditions_not_satisfied);
  switch (store_slot_key(store_, container.id, sign, key)) {
    case store_status::ok:
      return status(sw::ok);
    case store_status::not_found:
      return status(sw::application_not_found);
    default:
      return status(sw::memory_failure);
  }
}

card_os::response card_os::gen_ecc_key_pair(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_address + 4) return status(sw::wrong_length);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  if (get_be32(c.data.subspan(k_address)) != k_sm2_bits) return status(sw::wrong_data);
  const pkey_ptr key = sm2::generate();
  // One test of the point covers both failures, since a missing key gives no point either.
  const std::optional<sm2::point> p = key ? sm2::public_point(key.get()) : std::nullopt;
  if (!p) return status(sw::no_diagnosis);
  if (response r = store_sm2_key(container, true, key.get()); r.sw != sw::ok) return r;
  // X and Y alone, 64 bytes, without the BitLen that point_wire puts in front. The key is stored
  // first, so the host gets a public key only for a pair the container holds.
  std::vector<std::uint8_t> answer(p->x.begin(), p->x.end());
  answer.insert(answer.end(), p->y.begin(), p->y.end());
  return {std::move(answer), sw::ok};
}

card_os::response card_os::import_ecc_key_pair(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  const std::span<const std::uint8_t> d = c.data;
  // Guarantees that the length field at offset 109 can be read before the total is known.
  if (d.size() < k_address + k_enveloped_fixed) return status(sw::wrong_length);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  const auto w = d.subspan(k_address);
  const std::uint32_t wrapped = get_be32(w.subspan(109, 4));
  // The length is bounded before it is used in any offset. A 16-byte wrapped key makes the blob
  // 217 + 16 = 233 bytes and the command data 237.
  if (wrapped == 0 || wrapped > k_wrapped_max || w.size() != k_enveloped_fixed + wrapped)
    return status(sw::wrong_length);
  // The fields after the wrapped key move with its length: for 16 bytes, BitLen lies at 129, X at
  // 133, Y at 165, the length of the encrypted number at 197 and the number at 201.
  if (get_be32(w) != k_enveloped_tag || get_be32(w.subspan(4, 4)) != SGD_SM4_ECB ||
      get_be32(w.subspan(8, 4)) != k_sm2_bits || w[12] != 0x04 ||
      get_be32(w.subspan(113 + wrapped, 4)) != k_sm2_bits ||
      get_be32(w.subspan(181 + wrapped, 4)) != k_sm2_bits / 8) {
    return status(sw::wrong_data);
  }
  // The SM4 key, wrapped for the container's signing key; it wraps the new exchange key.
  const pkey_ptr protector = load_slot_key(store_, container.id, true);
  if (!sm2::is_sm2(protector.get())) return status(sw::key_not_found);
  sm2::ciphertext cipher;
  std::copy_n(w.begin() + 13, 32, cipher.c1.x.begin());
  std::copy_n(w.begin() + 45, 32, cipher.c1.y.begin());
  std::copy_n(w.begin() + 77, 32, cipher.hash.begin());
  cipher.c2.assign(w.begin() + 113, w.begin() + 113 + wrapped);
  wiped_vector symmetric;
  if (auto plain = sm2::decrypt(protector.get(), cipher)) symmetric.bytes = std::move(*plain);
  // A failed decryption leaves the vector empty, so this one test catches that as well as a key of
  // the wrong size. It also makes the fixed 16-byte span below valid.
  if (symmetric.bytes.size() != 16) return status(sw::wrong_data);
  secret32 number;
  if (!sm4_ecb_decrypt(std::span<const std::uint8_t, 16>(symmetric.bytes.data(), 16),
                       w.subspan(185 + wrapped, 32), number.bytes)) {
    return status(sw::no_diagnosis);
  }
  sm2::point expected;
  std::copy_n(w.begin() + 117 + wrapped, 32, expected.x.begin());
  std::copy_n(w.begin() + 149 + wrapped, 32, expected.y.begin());
  const pkey_ptr key = sm2::private_key(number.bytes);
  const std::optional<sm2::point> p = key ? sm2::public_point(key.get()) : std::nullopt;
  // A private key that is not the announced public key's was not wrapped with this key.
  if (!p || !same_point(*p, expected)) return status(sw::wrong_data);
  // The pair goes into the exchange slot; the signing key only served to unwrap it.
  return store_sm2_key(container, false, key.get());
}

card_os::response card_os::ecc_sign_data(const command_apdu& c) {
  // "ECCSignData" signs with the signing key; the extended form takes the selector in P2.
  const bool extended = (c.cla & 0xF0) == 0xC0;
  // P2 chooses a key only in the extended class, where it may be 0 or 1. In the plain form it must
  // be 0, which there still means the signing key.
  if (c.p1 != 0x02 || (extended ? c.p2 > 1 : c.p2 != 0)) return status(sw::wrong_p1p2);
  if (c.data.size() != k_address + 4 + k_digest || get_be32(c.data.subspan(k_address)) != k_digest)
    return status(sw::wrong_length);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  // The plain form and extended P2 1 take the signing slot; extended P2 0 takes the exchange slot.
  const pkey_ptr key = load_slot_key(store_, container.id, !extended || c.p2 == 1);
  if (!sm2::is_sm2(key.get())) return status(sw::key_not_found);
  // The 32 bytes go to the signer as the digest; nothing is hashed here.
  const auto rs = sm2::sign(key.get(), c.data.subspan(k_address + 4));
  if (!rs) return status(sw::no_diagnosis);
  return {signature_answer(*rs), sw::ok};
}

// The key comes with the command, so neither a container nor a PIN is involved. The data is 68 + 4
// + 32 + 64 = 168 bytes: public key, digest length, digest, signature.
card_os::response card_os::ecc_verify(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  const std::span<const std::uint8_t> d = c.data;
  if (d.size() != k_public_wire + 4 + k_digest + 64 ||
      get_be32(d.subspan(k_public_wire, 4)) != k_digest) {
    return status(sw::wrong_length);
  }
  const std::optional<sm2::point> p = read_point(d.first(k_public_wire));
  const pkey_ptr key = p ? sm2::public_key(*p) : nullptr;
  if (!key) return status(sw::wrong_data);
  const bool good = sm2::verify(key.get(), d.subspan(k_public_wire + 4, k_digest),
                                d.subspan<k_public_wire + 4 + k_digest, 64>());
  // A signature that does not verify and a key that cannot be built give the same status word.
  return status(good ? sw::ok : sw::wrong_data);
}

card_os::response card_os::ext_ecc_encrypt(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  const std::span<const std::uint8_t> d = c.data;
  std::size_t at = k_public_wire;
  if (d.size() < k_public_wire + 4) return status(sw::wrong_length);
  const auto plain = counted(d, at);
  // The answer will be 105 bytes longer than the plain text, so its size is checked before any
  // encryption is done.
  if (!plain || plain->empty() || at != d.size() ||
      plain->size() + k_cipher_header > max_answer()) {
    return status(sw::wrong_length);
  }
  const std::optional<sm2::point> p = read_point(d.first(k_public_wire));
  const pkey_ptr key = p ? sm2::public_key(*p) : nullptr;
  if (!key) return status(sw::wrong_data);
  const auto cipher = sm2::encrypt(key.get(), *plain);
  if (!cipher) return status(sw::no_diagnosis);
  return {cipher_wire(*cipher), sw::ok};
}

card_os::response card_os::ecc_pri_decrypt(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  // slot_container has already required four bytes, which keeps `at` within the data as counted
  // needs.
  std::size_t at = k_address;
  const auto wire = counted(c.data, at);
  if (!wire || at != c.data.size()) return status(sw::wrong_length);
  const std::optional<sm2::ciphertext> cipher = read_cipher(*wire);
  if (!cipher) return status(sw::wrong_data);
  // P1 1 selects the signing slot, 0 the exchange slot.
  const pkey_ptr key = load_slot_key(store_, container.id, c.p1 == 1);
  if (!sm2::is_sm2(key.get())) return status(sw::key_not_found);
  auto plain = sm2::decrypt(key.get(), *cipher);
  if (!plain) return status(sw::wrong_data);
  return {std::move(*plain), sw::ok};
}

card_os::response card_os::ecc_export_session_key(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_address + k_public_wire + 4) return status(sw::wrong_length);
  container_record container;
  // No PIN is asked for: the new key is encrypted under the public key in the command, and no
  // private slot key is used.
  if (response r = slot_container(c, false, container); r.sw != sw::ok) return r;
  const std::uint32_t algorithm = get_be32(c.data.subspan(k_address + k_public_wire));
  const std::size_t length = bulk_cipher::key_length(algorithm);
  if (length == 0) return status(sw::function_not_supported);
  const std::optional<sm2::point> p = read_point(c.data.subspan(k_address, k_public_wire));
  const pkey_ptr key = p ? sm2::public_key(*p) : nullptr;
  if (!key) return status(sw::wrong_data);
  auto session = std::make_unique<session_key>();
  session->algorithm = algorithm;
  session->value.resize(length);
  if (RAND_priv_bytes(session->value.data(), static_cast<int>(length)) != 1)
    return status(sw::no_diagnosis);
  // Encrypting before the key is added means a failure here leaves nothing behind in the table.
  const auto cipher = sm2::encrypt(key.get(), session->value);
  if (!cipher) return status(sw::no_diagnosis);
  const std::uint16_t id = session_keys_.add(container.app, container.id, std::move(session));
  if (id == 0) return status(sw::not_enough_memory);
  std::vector<std::uint8_t> answer = cipher_wire(*cipher);
  // The identifier follows the ciphertext directly: a 16-byte key gives 121 + 2 = 123 bytes.
  append_be16(answer, id);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::ecc_export_session_key_ex(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_address + 2 + k_public_wire) return status(sw::wrong_length);
  // The first six bytes are application, container and key, the same address the cipher commands
  // use, so the shared lookup works on this longer data too.
  session_key* found = addressed_key(c.data);
  // An agreement in progress holds no key yet.
  if (found == nullptr || found->algorithm == 0) return status(sw::key_not_found);
  const std::optional<sm2::point> p = read_point(c.data.subspan(k_address + 2));
  const pkey_ptr key = p ? sm2::public_key(*p) : nullptr;
  if (!key) return status(sw::wrong_data);
  const auto cipher = sm2::encrypt(key.get(), found->value);
  if (!cipher) return status(sw::no_diagnosis);
  return {cipher_wire(*cipher), sw::ok};
}

card_os::response card_os::import_session_key(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  if (c.data.size() < k_address + 4) return status(sw::wrong_length);
  const std::uint32_t algorithm = get_be32(c.data.subspan(k_address));
  std::size_t at = k_address + 4;
  const auto wrapped = counted(c.data, at);
  if (!wrapped || at != c.data.size()) return status(sw::wrong_length);
  const std::size_t length = bulk_cipher::key_length(algorithm);
  if (length == 0) return status(sw::function_not_supported);
  // P1 1 the signing key pair, 0 the exchange key pair: the one session keys are wrapped for.
  const pkey_ptr key = load_slot_key(store_, container.id, c.p1 == 1);
  if (!key) return status(sw::key_not_found);
  wiped_vector plain;
  // The algorithm of the slot key decides how the wrapped key is read: the SM2 wire form, or one
  // RSA block with PKCS #1 v1.5 padding.
  if (sm2::is_sm2(key.get())) {
    const std::optional<sm2::ciphertext> cipher = read_cipher(*wrapped);
    if (!cipher) return status(sw::wrong_data);
    if (auto out = sm2::decrypt(key.get(), *cipher)) plain.bytes = std::move(*out);
  } else {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
    std::size_t size = 0;
    // The first EVP_PKEY_decrypt call, without an output buffer, gives only an upper bound for the
    // size. The second call sets the real one: for a 2048-bit key the buffer starts at 256 bytes
    // and may shrink to 16.
    if (ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx.get(), nullptr, &size, wrapped->data(), wrapped->size()) == 1) {
      plain.bytes.resize(size);
      if (EVP_PKEY_decrypt(ctx.get(), plain.bytes.data(), &size, wrapped->data(),
                           wrapped->size()) == 1) {
        plain.bytes.resize(size);
      } else {
        plain.bytes.clear();
      }
    }
  }
  // Every failed decryption above leaves the vector empty, so it ends here with the same status as
  // a key whose length does not fit the algorithm.
  if (plain.bytes.size() != length) return status(sw::wrong_data);
  auto session = std::make_unique<session_key>();
  session->algorithm = algorithm;
  // Copied, not moved: the session keeps its own value while the local one is wiped on return.
  session->value = plain.bytes;
  const std::uint16_t id = session_keys_.add(container.app, container.id, std::move(session));
  if (id == 0) return status(sw::not_enough_memory);
  std::vector<std::uint8_t> answer;
  append_be16(answer, id);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::export_public_key(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_address) return status(sw::wrong_length);
  container_record container;
  // Only public parts leave the token here, so the PIN is not required.
  if (response r = slot_container(c, false, container); r.sw != sw::ok) return r;
  const pkey_ptr key = load_slot_key(store_, container.id, c.p1 == 1);
  if (!key) return status(sw::key_not_found);
  if (sm2::is_sm2(key.get())) {
    const std::optional<sm2::point> p = sm2::public_point(key.get());
    if (!p) return status(sw::no_diagnosis);
    return {point_wire(*p), sw::ok};
  }
  // An RSA key: BitLen, the modulus in (BitLen + 7) / 8 bytes, the exponent in 4.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // With the pointers null, OpenSSL allocates the numbers and the caller must free them. The
  // holders below take both before the result is tested, so N is released even if reading E
  // failed.
  const bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                   EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> hold_n(n, &BN_free);
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> hold_e(e, &BN_free);
  // `got` is tested first because e may still be null. An exponent over four bytes would not fit
  // its field.
  if (!got || BN_num_bytes(e) > 4) return status(sw::no_diagnosis);
  const int bits = BN_num_bits(n);
  const auto modulus_size = static_cast<std::size_t>((bits + 7) / 8);
  std::vector<std::uint8_t> answer;
  append_be32(answer, static_cast<std::uint32_t>(bits));
  // Keeps the four bytes already written and makes room for the rest: a 2048-bit key gives 4 + 256
  // + 4 = 264 bytes.
  answer.resize(4 + modulus_size + 4);
  // BN_bn2binpad pads with zeros on the left to the fixed width, so the exponent 65537 is written
  // as 00 01 00 01. It returns -1 when the number does not fit.
  if (BN_bn2binpad(n, answer.data() + 4, static_cast<int>(modulus_size)) < 0 ||
      BN_bn2binpad(e, answer.data() + 4 + modulus_size, 4) < 0) {
    return status(sw::no_diagnosis);
  }
  return {std::move(answer), sw::ok};
}

card_os::response card_os::import_ext_ecc_key_pair(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_address + k_ext_record) return status(sw::wrong_length);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  // The public blob as it lies in memory (BitLen low byte first, X and Y in 64-byte fields),
  // then the PrivateKey field.
  const auto record = c.data.subspan(k_address);
  if (get_le32(record) != k_sm2_bits) return status(sw::wrong_data);
  sm2::point expected;
  secret32 number;
  if (!right_aligned(record.subspan(4, 64), expected.x) ||
      !right_aligned(record.subspan(68, 64), expected.y) ||
      !right_aligned(record.subspan(132, 64), number.bytes)) {
    return status(sw::wrong_data);
  }
  const pkey_ptr key = sm2::private_key(number.bytes);
  const std::optional<sm2::point> p = key ? sm2::public_point(key.get()) : std::nullopt;
  // The public key is derived again from the private number and must equal the one in the record,
  // so a mismatched pair is never stored.
  if (!p || !same_point(*p, expected)) return status(sw::wrong_data);
  // P1 1 stores the pair in the signing slot, 0 in the exchange slot.
  return store_sm2_key(container, c.p1 == 1, key.get());
}

card_os::response card_os::gen_ext_key_pair(const command_apdu& c) {
  if (c.p1 != k_p1_sm2) return status(sw::wrong_p1p2);  // the RSA form is not served here
  if (c.p2 != 1) return status(sw::wrong_p1p2);
  // The bit length is two bytes here, high byte first: 01 00.
  if (c.data.size() != 2 || get_be16(c.data) != k_sm2_bits) return status(sw::wrong_length);
  pkey_ptr key = sm2::generate();
  secret32 number;
  if (!key || !sm2::private_number(key.get(), number.bytes)) return status(sw::no_diagnosis);
  // The PrivateKey field: the number right-aligned in 64 bytes.
  std::vector<std::uint8_t> answer(32, 0);
  answer.insert(answer.end(), number.bytes.begin(), number.bytes.end());
  // Replaced only when everything else has succeeded, so a failed command keeps the earlier pair.
  // export_ext_public_key reads the public half from here.
  ext_sm2_ = std::move(key);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::export_ext_public_key(const command_apdu& c) {
  if (c.p1 != k_p1_sm2 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (!c.data.empty()) return status(sw::wrong_length);
  // Needs an earlier gen_ext_key_pair in working memory; container slots play no part.
  if (!ext_sm2_) return status(sw::conditions_not_satisfied);
  const std::optional<sm2::point> p = sm2::public_point(ext_sm2_.get());
  if (!p) return status(sw::no_diagnosis);
  // 8 bytes not used, then X and Y in 64-byte fields.
  std::vector<std::uint8_t> answer(8 + 32, 0);
  answer.insert(answer.end(), p->x.begin(), p->x.end());
  // The leading zeros of the Y field. X lies at 40 to 71 and Y at 104 to 135, in an answer of 136
  // bytes.
  answer.insert(answer.end(), 32, 0);
  answer.insert(answer.end(), p->y.begin(), p->y.end());
  return {std::move(answer), sw::ok};
}

card_os::response card_os::import_ext_key_to_ram(const command_apdu& c) {
  if (c.p1 != k_p1_sm2 || c.p2 != 0) return status(sw::wrong_p1p2);
  if (c.data.size() != k_ram_record) return status(sw::wrong_length);
  // SGD_SM2 and the bit length (low byte first), 128 bytes of public key not used, the
  // PrivateKey field.
  secret32 number;
  if (get_le32(c.data) != SGD_SM2 || get_le32(c.data.subspan(4)) != k_sm2_bits ||
      !right_aligned(c.data.subspan(136, 64), number.bytes)) {
    // A record of the right length but with wrong content also drops the key loaded before, so
    // ecc_operation cannot go on with the old one. A wrong length returns earlier and leaves it in
    // place.
    ram_sm2_.reset();
    return status(sw::wrong_data);
  }
  // If no key can be made from the number, this stores null, which ecc_operation reports as
  // conditions_not_satisfied.
  ram_sm2_ = sm2::private_key(number.bytes);
  return status(ram_sm2_ ? sw::ok : sw::wrong_data);
}

card_os::response card_os::ecc_operation(const command_apdu& c) {
  if (c.p1 > 1 || c.p2 != 0) return status(sw::wrong_p1p2);
  std::size_t at = 0;
  const auto input = counted(c.data, at);
  if (!input || at != c.data.size()) return status(sw::wrong_length);
  if (!ram_sm2_) return status(sw::conditions_not_satisfied);
  // P1 0 signs a 32-byte digest; P1 1 decrypts a ciphertext in wire form. Both use the key
  // import_ext_key_to_ram loaded, not a container slot.
  if (c.p1 == 0) {
    if (input->size() != k_digest) return status(sw::wrong_length);
    const auto rs = sm2::sign(ram_sm2_.get(), *input);
    if (!rs) return status(sw::no_diagnosis);
    return {signature_answer(*rs), sw::ok};
  }
  const std::optional<sm2::ciphertext> cipher = read_cipher(*input);
  if (!cipher) return status(sw::wrong_data);
  auto plain = sm2::decrypt(ram_sm2_.get(), *cipher);
  if (!plain) return status(sw::wrong_data);
  return {std::move(*plain), sw::ok};
}

// ---- Key exchange. The initiator's "GenerateAgreementDataWithECC" keeps its temporary secret
// as a session key of algorithm 0 (no cipher takes it) until "GenerateKeyWithECC" replaces it with
// the agreed key; the responder's "GenerateAgreementDataAndKeyWithECC" gives the key at once. ----

card_os::response card_os::generate_agreement_data(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  if (c.data.size() < k_address + 4) return status(sw::wrong_length);
  const std::uint32_t algorithm = get_be32(c.data.subspan(k_address));
  std::size_t at = k_address + 4;
  const auto id = counted(c.data, at);
  // The identity hash holds the ID's length in bits in a 16-bit field, so 8191 bytes (65528 bits)
  // is the most that fits.
  if (!id || at != c.data.size() || id->size() > 0xFFFF / 8) return status(sw::wrong_length);
  // The algorithm is checked at this first step, though its key length is used only when
  // generate_key_with_ecc derives the key.
  if (bulk_cipher::key_length(algorithm) == 0) return status(sw::function_not_supported);
  const pkey_ptr own = load_slot_key(store_, container.id, false);
  // The exchange key is not used yet, but without it the second step could not finish, so the
  // agreement is not started.
  if (!sm2::is_sm2(own.get())) return status(sw::key_not_found);
  auto pending = std::make_unique<session_key>();
  pending->value.resize(32);
  sm2::point temporary;
  // The secret half goes straight into the pending entry's value; the public half is returned in
  // `temporary`.
  if (!sm2::temporary_pair(std::span<std::uint8_t, 32>(pending->value.data(), 32), temporary))
    return status(sw::no_diagnosis);
  pending->agreement_algorithm = algorithm;
  // The ID is a view into this command's data, so it has to be copied to last until the next
  // command.
  pending->agreement_id.assign(id->begin(), id->end());
  pending->agreement_point.assign(temporary.x.begin(), temporary.x.end());
  pending->agreement_point.insert(pending->agreement_point.end(), temporary.y.begin(),
                                  temporary.y.end());
  const std::uint16_t handle = session_keys_.add(container.app, container.id, std::move(pending));
  if (handle == 0) return status(sw::not_enough_memory);
  std::vector<std::uint8_t> answer = point_wire(temporary);
  // The 16-bit identifier is sent as four bytes after the 68-byte point, 72 bytes in all.
  // generate_key_with_ecc takes it back in the same width.
  append_be32(answer, handle);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::generate_agreement_data_and_key(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  const std::span<const std::uint8_t> d = c.data;
  if (d.size() < k_address + 4 + 2 * k_public_wire) return status(sw::wrong_length);
  const std::uint32_t algorithm = get_be32(d.subspan(k_address));
  std::size_t at = k_address + 4 + 2 * k_public_wire;
  const auto sponsor_id = counted(d, at);
  // The second ID is read only if the first was, as `at` then stands at its length. Testing `id`
  // alone below therefore proves that both are present.
  const auto id = sponsor_id ? counted(d, at) : std::nullopt;
  if (!id || at != d.size() || id->size() > 0xFFFF / 8 || sponsor_id->size() > 0xFFFF / 8)
    return status(sw::wrong_length);
  const std::size_t length = bulk_cipher::key_length(algorithm);
  if (length == 0) return status(sw::function_not_supported);
  // The sponsor's lasting public key lies at offset 8 and its temporary one at 76; the two IDs
  // start at 144.
  const std::optional<sm2::point> sponsor = read_point(d.subspan(k_address + 4, k_public_wire));
  const std::optional<sm2::point> sponsor_temporary =
      read_point(d.subspan(k_address + 4 + k_public_wire, k_public_wire));
  if (!sponsor || !sponsor_temporary) return status(sw::wrong_data);
  const pkey_ptr own = load_slot_key(store_, container.id, false);
  const std::optional<sm2::point> own_point =
      sm2::is_sm2(own.get()) ? sm2::public_point(own.get()) : std::nullopt;
  if (!own_point) return status(sw::key_not_found);
  secret32 r;
  sm2::point temporary;
  if (!sm2::temporary_pair(r.bytes, temporary)) return status(sw::no_diagnosis);
  // The sponsor is the initiator and this token the responder. Both sides must pass the two
  // digests in this order, or they would derive different keys.
  const auto z_initiator = identity(*sponsor_id, *sponsor);
  const auto z_responder = identity(*id, *own_point);
  if (!z_initiator || !z_responder) return status(sw::no_diagnosis);
  auto shared = sm2::exchange_key({own.get(), r.bytes, temporary}, *sponsor, *sponsor_temporary,
                                  *z_initiator, *z_responder, length);
  if (!shared) return status(sw::wrong_data);
  auto session = std::make_unique<session_key>();
  session->algorithm = algorithm;
  session->value = std::move(*shared);
  const std::uint16_t handle = session_keys_.add(container.app, container.id, std::move(session));
  if (handle == 0) return status(sw::not_enough_memory);
  // The other side needs this temporary point to derive the same key, so it goes out together with
  // the identifier of the finished key.
  std::vector<std::uint8_t> answer = point_wire(temporary);
  append_be32(answer, handle);
  return {std::move(answer), sw::ok};
}

card_os::response card_os::generate_key_with_ecc(const command_apdu& c) {
  if (c.p1 != 0 || c.p2 != 0) return status(sw::wrong_p1p2);
  container_record container;
  if (response r = slot_container(c, true, container); r.sw != sw::ok) return r;
  const std::span<const std::uint8_t> d = c.data;
  if (d.size() < k_address + 4 + 2 * k_public_wire) return status(sw::wrong_length);
  const std::uint32_t handle = get_be32(d.subspan(k_address));
  std::size_t at = k_address + 4 + 2 * k_public_wire;
  const auto id = counted(d, at);
  if (!id || at != d.size() || id->size() > 0xFFFF / 8) return status(sw::wrong_length);
  // Identifiers have 16 bits, so a larger handle is refused before the cast; otherwise 0x10005
  // would silently address key 5.
  session_key* pending = handle > 0xFFFF ? nullptr
                                         : session_keys_.find(container.app, container.id,
                                                              static_cast<std::uint16_t>(handle));
  // agreement_algorithm is 0 for a key that is not an agreement in progress. The two sizes are
  // checked because the code below copies and views fixed 32-byte parts.
  if (pending == nullptr || pending->agreement_algorithm == 0 || pending->value.size() != 32 ||
      pending->agreement_point.size() != 64) {
    return status(sw::key_not_found);
  }
  const std::optional<sm2::point> peer = read_point(d.subspan(k_address + 4, k_public_wire));
  const std::optional<sm2::point> peer_temporary =
      read_point(d.subspan(k_address + 4 + k_public_wire, k_public_wire));
  if (!peer || !peer_temporary) return status(sw::wrong_data);
  const pkey_ptr own = load_slot_key(store_, container.id, false);
  const std::optional<sm2::point> own_point =
      sm2::is_sm2(own.get()) ? sm2::public_point(own.get()) : std::nullopt;
  if (!own_point) return status(sw::key_not_found);
  sm2::point temporary;
  // The point from the first step is passed again next to its secret; it was stored as X then Y,
  // 32 bytes each.
  std::copy_n(pending->agreement_point.begin(), 32, temporary.x.begin());
  std::copy_n(pending->agreement_point.begin() + 32, 32, temporary.y.begin());
  // Here the token is the initiator, so its own ID and key make the first digest and the peer's
  // the second, the mirror of the responder's side.
  const auto z_initiator = identity(pending->agreement_id, *own_point);
  const auto z_responder = identity(*id, *peer);
  if (!z_initiator || !z_responder) return status(sw::no_diagnosis);
  const std::uint32_t algorithm = pending->agreement_algorithm;
  // No zero length can reach this call, because generate_agreement_data accepted only algorithms
  // with a key length.
  auto shared = sm2::exchange_key(
      {own.get(), std::span<const std::uint8_t, 32>(pending->value.data(), 32), temporary}, *peer,
      *peer_temporary, *z_initiator, *z_responder, bulk_cipher::key_length(algorithm));
  if (!shared) return status(sw::wrong_data);
  // The agreed key gets an entry of its own with the real algorithm set, which is what lets the
  // cipher commands use it. The answer carries this entry's identifier, in four bytes.
  auto session = std::make_unique<session_key>();
  session->algorithm = algorithm;
  session->value = std::move(*shared);
  const std::uint16_t key = session_keys_.add(container.app, container.id, std::move(session));
  if (key == 0) return status(sw::not_enough_memory);
  std::vector<std::uint8_t> answer;
  append_be32(answer, key);
  return {std::move(answer), sw::ok};
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// Wire forms of the key and cipher blobs and the algorithm identifier tables.
#include "skf/blob_formats.h"

#include <algorithm>
#include <cstring>

#include "crypto/byte_order.h"

namespace zq5::skf {

using crypto::get_be32;
using crypto::put_be16;
using crypto::put_be32;
using crypto::put_le32;

// The layouts the token relies on: offsets of the interface structures.
static_assert(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8);
// The modulus field takes 256 bytes, from 8 to 264, which is the bound the RSA converters check
// against.
static_assert(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);
// rsa_ext_key_pair_from_wire copies two token answers over this structure as raw bytes, so padding
// or a moved field would put key parts in the wrong place.
static_assert(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524);
static_assert(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);
// A 4-byte bit length and a 64-byte X field come before Y.
static_assert(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68);
static_assert(offsetof(ECCCIPHERBLOB, HASH) == 128);
static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == 160);
// cipher_bytes() finds the ciphertext by this offset.
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == 164);
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12);
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76);
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);
// The cipher blob is the last member, so ciphertext longer than its one-byte array continues past
// the end of the whole envelope. The caller's allocation has to cover it.
static_assert(sizeof(ENVELOPEDKEYBLOB) == 208 + sizeof(ECCCIPHERBLOB));
static_assert(offsetof(BLOCKCIPHERPARAM, IVLen) == 32);

// sm2_z_input copies a, b, gx and gy from here byte for byte, so both the values and their order
// in the structure matter to every hash made from them.
const sm2_curve_parameters sm2_curve = {
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
     0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
     0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC},
    {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E,
     0x4B, 0xCF, 0x65, 0x09, 0xA7, 0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB,
     0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93},
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
     0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23},
    {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
     0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
     0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7},
    {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
     0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
     0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0},
};

namespace {

// One symmetric algorithm: `block` and `key` are lengths in bytes, and `iv` is the answer that
// needs_iv gives.
struct cipher_alg {
  std::uint32_t id;
  std::uint8_t block;
  std::uint8_t key;
  bool iv;
};

// The symmetric identifiers the token knows. The low digit gives the mode: 1 ECB, 2 CBC, 4 CFB,
// 8 OFB, 0x10 MAC; only the standard CBC, CFB and OFB modes take a checked IV.
constexpr cipher_alg cipher_algs[] = {
    {SGD_SM1_ECB, 16, 16, false},    {SGD_SM1_CBC, 16, 16, true},
    {SGD_SM1_CFB, 16, 16, true},     {SGD_SM1_OFB, 16, 16, true},
    {SGD_SM1_MAC, 16, 16, false},    {SGD_SSF33_ECB, 16, 16, false},
    {SGD_SSF33_CBC, 16, 16, true},   {SGD_SSF33_CFB, 16, 16, true},
    {SGD_SSF33_OFB, 16, 16, true},   {SGD_SSF33_MAC, 16, 16, false},
    {SGD_SM4_ECB, 16, 16, false},    {SGD_SM4_CBC, 16, 16, true},
    {SGD_SM4_CFB, 16, 16, true},     {SGD_SM4_OFB, 16, 16, true},
    {SGD_SM4_MAC, 16, 16, false},    {ALG_AES128_ECB, 16, 16, false},
    {ALG_AES128_CBC, 16, 16, false}, {ALG_AES192_ECB, 16, 24, false},
    {ALG_AES192_CBC, 16, 24, false}, {ALG_AES256_ECB, 16, 32, false},
    {ALG_AES256_CBC, 16, 32, false}, {ALG_DES_ECB, 8, 8, false},
    {ALG_DES_CBC, 8, 8, false},      {ALG_3DES2_ECB, 8, 16, false},
    {ALG_3DES2_CBC, 8, 16, false},   {ALG_3DES3_ECB, 8, 24, false},
    {ALG_3DES3_CBC, 8, 24, false},
};
// An entry dropped or added by accident stops the build; a deliberate change has to update the
// count.
static_assert(std::size(cipher_algs) == 27);

// Maps an identifier that callers use to the one the token expects.
struct alg_alias {
  std::uint32_t interface_value;
  std::uint32_t token_value;
};

// Several interface values may share a token value: 0x00000001 and 0x00002001 both become
// ALG_3DES3_ECB. The first match wins, so an interface value should appear once.
constexpr alg_alias alg_aliases[] = {
    {0x00000001, ALG_3DES3_ECB},  {0x00002001, ALG_3DES3_ECB},  {0x00000002, ALG_3DES3_CBC},
    {0x00002002, ALG_3DES3_CBC},  {0x00000801, ALG_DES_ECB},    {0x00000802, ALG_DES_CBC},
    {0x00001001, ALG_3DES2_ECB},  {0x00001002, ALG_3DES2_CBC},  {0x00004001, ALG_AES128_ECB},
    {0x00004002, ALG_AES128_CBC}, {0x00008001, ALG_AES192_ECB}, {0x00008002, ALG_AES192_CBC},
    {0x00010001, ALG_AES256_ECB}, {0x00010002, ALG_AES256_CBC},
};

constexpr std::uint32_t digest_algs[] = {SGD_SM3, SGD_SHA1, SGD_SHA256, 0x80, 0x81, 0x82, 0x83};

// Returns a pointer into the static table, or null for an unknown identifier. The callers below
// each choose their own fallback for null.
const cipher_alg* find_cipher(std::uint32_t token_alg) {
  for (const auto& alg : cipher_algs) {
    if (alg.id == token_alg) return &alg;
  }
  return nullptr;
}

constexpr std::size_t coordinate_tail = 32;  // the 256-bit value at the end of a 64-byte field

// Appends the last n bytes of a field whose value is right-aligned. For a 1024-bit modulus in the
// 256-byte field, n is 128 and bytes 128 to 255 go out. n must not exceed N, or the start would
// lie before the field; callers check lengths that come from outside.
template <std::size_t N>
void append_tail(wire_bytes& out, const std::uint8_t (&field)[N], std::size_t n) {
  out.insert(out.end(), field + N - n, field + N);
}

void append_be32(wire_bytes& out, std::uint32_t value) {
  std::uint8_t b[4];
  put_be32(value, b);
  out.insert(out.end(), b, b + 4);
}

// Pointers to a cipher blob's ciphertext, which runs past the structure's one-byte array.
const std::uint8_t* cipher_bytes(const ECCCIPHERBLOB& blob) {
  return reinterpret_cast<const std::uint8_t*>(&blob) + offsetof(ECCCIPHERBLOB, Cipher);
}
// Writable counterpart for filling a caller's blob, which must have been allocated with room for
// the ciphertext.
std::uint8_t* cipher_bytes(ECCCIPHERBLOB* blob) {
  return reinterpret_cast<std::uint8_t*>(blob) + offsetof(ECCCIPHERBLOB, Cipher);
}

// Inverse of append_tail: puts n bytes right-aligned into the field. The N - n bytes in front are
// not written and keep what the caller had there.
template <std::size_t N>
void set_tail(std::uint8_t (&field)[N], const std::uint8_t* source, std::size_t n) {
  std::memcpy(field + N - n, source, n);
}

}  // namespace

// Values without an alias pass unchanged, so token identifiers can be given directly. The result
// is therefore not proof of support; is_token_cipher_alg tells that.
std::uint32_t to_token_alg(std::uint32_t interface_alg) {
  for (const auto& alias : alg_aliases) {
    if (alias.interface_value == interface_alg) return alias.token_value;
  }
  return interface_alg;
}

// Expects an identifier already mapped by to_token_alg, because aliases are not resolved here.
bool is_token_cipher_alg(std::uint32_t token_alg) {
  return find_cipher(token_alg) != nullptr;
}

bool is_digest_alg(std::uint32_t alg) {
  return std::find(std::begin(digest_algs), std::end(digest_algs), alg) != std::end(digest_algs);
}

// In bytes: 8 for the DES and 3DES entries, 16 for the others. An unknown identifier also gives
// 16, so support has to be checked separately.
std::uint32_t cipher_block_size(std::uint32_t token_alg) {
  const cipher_alg* alg = find_cipher(token_alg);
  return alg != nullptr ? alg->block : 16;
}

// In bytes, for example 16 for ALG_3DES2_ECB and 24 for ALG_3DES3_ECB. An unknown identifier gives
// 16.
std::uint32_t cipher_key_length(std::uint32_t token_alg) {
  const cipher_alg* alg = find_cipher(token_alg);
  return alg != nullptr ? alg->key : 16;
}

// Answers from the table and not from the mode digit: SGD_SM4_CBC gives true, while ALG_AES128_CBC
// and unknown identifiers give false.
bool needs_iv(std::uint32_t token_alg) {
  const cipher_alg* alg = find_cipher(token_alg);
  return alg != nullptr && alg->iv;
}

// Only SHA-256 has a separate code for the token; other identifiers go through as they are.
std::uint32_t token_hash_code(std::uint32_t hash_alg) {
  return hash_alg == SGD_SHA256 ? 3 : hash_alg;
}

int rsa_public_to_wire(const RSAPUBLICKEYBLOB& blob, bool always_convert, wire_bytes& out) {
  const std::size_t bits = blob.BitLen;
  // The two roundings differ only for sizes that are not whole bytes: 1023 bits give 128 bytes
  // with always_convert and 127 without.
  const std::size_t modulus_length = always_convert ? (bits + 7) / 8 : bits / 8;
  // Refused before anything is appended, so `out` is unchanged on failure. The bound also keeps
  // append_tail inside the modulus field.
  if (modulus_length > sizeof(blob.Modulus)) return blob_bad_input;
  if (always_convert || bits == 1024 || bits == 2048) {
    append_be32(out, blob.BitLen);
  } else {
    // The token is only ever sent the two sizes it generates; any other passes as it lies.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&blob.BitLen);
    out.insert(out.end(), raw, raw + 4);
  }
  append_tail(out, blob.Modulus, modulus_length);
  out.insert(out.end(), std::begin(blob.PublicExponent), std::end(blob.PublicExponent));
  return blob_ok;
}

// Wire form: bit length big-endian at 0, X at 4, Y at 36. Only the last 32 bytes of each 64-byte
// coordinate are sent, and the bit length is capped at 256 to agree with that.
std::array<std::uint8_t, ecc_public_wire_size> ecc_public_to_wire(const ECCPUBLICKEYBLOB& blob) {
  std::array<std::uint8_t, ecc_public_wire_size> wire{};
  put_be32(std::min<std::uint32_t>(blob.BitLen, 256), wire.data());
  std::memcpy(wire.data() + 4, blob.XCoordinate + coordinate_tail, coordinate_tail);
  std::memcpy(wire.data() + 36, blob.YCoordinate + coordinate_tail, coordinate_tail);
  return wire;
}

// r goes to bytes 0 to 31 and s to 32 to 63, without a prefix. The token's own signature answer
// has 4 bytes in front, which ecc_signature_from_wire skips.
std::array<std::uint8_t, ecc_signature_wire_size> ecc_signature_to_wire(
    const ECCSIGNATUREBLOB& blob) {
  std::array<std::uint8_t, ecc_signature_wire_size> wire{};
  std::memcpy(wire.data(), blob.r + coordinate_tail, coordinate_tail);
  std::memcpy(wire.data() + 32, blob.s + coordinate_tail, coordinate_tail);
  return wire;
}

// Wire form: tag at 0, point marker at 4, X at 5, Y at 37, hash at 69, ciphertext length at 101,
// ciphertext from 105. ecc_cipher_from_wire reads the same offsets, so the two must change
// together.
int ecc_cipher_to_wire(const ECCCIPHERBLOB& blob, wire_bytes& out, std::size_t max_cipher) {
  if (blob.CipherLen > max_cipher) return blob_bad_input;
  append_be32(out, ecc_cipher_wire_tag);
  out.push_back(0x04);  // uncompressed point C1
  append_tail(out, blob.XCoordinate, coordinate_tail);
  append_tail(out, blob.YCoordinate, coordinate_tail);
  out.insert(out.end(), std::begin(blob.HASH), std::end(blob.HASH));
  append_be32(out, blob.CipherLen);
  // Reads CipherLen bytes from the blob's address onward, beyond the declared array. The caller
  // must really have that many bytes there, as max_cipher bounds only the stated length.
  out.insert(out.end(), cipher_bytes(blob), cipher_bytes(blob) + blob.CipherLen);
  return blob_ok;
}

// Three parts follow each other: the header with tag, algorithm and bit length; the encrypted
// symmetric key in the layout of a cipher blob without its tag; then the public key and the
// encrypted private key.
void enveloped_key_to_wire(const ENVELOPEDKEYBLOB& blob, wire_bytes& out) {
  const std::uint32_t bits = std::min<std::uint32_t>(blob.ulBits, 256);
  const ECCCIPHERBLOB& cipher = blob.ECCCipherBlob;
  append_be32(out, enveloped_key_wire_tag);
  append_be32(out, blob.ulSymmAlgID);
  append_be32(out, bits);
  out.push_back(0x04);
  append_tail(out, cipher.XCoordinate, coordinate_tail);
  append_tail(out, cipher.YCoordinate, coordinate_tail);
  out.insert(out.end(), std::begin(cipher.HASH), std::end(cipher.HASH));
  append_be32(out, cipher.CipherLen);
  if (cipher.CipherLen <= enveloped_key_max_cipher) {
    out.insert(out.end(), cipher_bytes(cipher), cipher_bytes(cipher) + cipher.CipherLen);
  }
  append_be32(out, bits);
  append_tail(out, blob.PubKey.XCoordinate, coordinate_tail);
  append_tail(out, blob.PubKey.YCoordinate, coordinate_tail);
  // Length prefix of the encrypted private key: 256 bits give 32, the number of bytes appended
  // next.
  append_be32(out, bits / 8);
  append_tail(out, blob.cbEncryptedPriKey, coordinate_tail);
}

// Builds the bytes that are hashed into the SM2 user value Z; the hashing itself is left to the
// caller. A 16-byte id gives 2 + 16 + 4 * 32 + 2 * 32 = 210 bytes.
int sm2_z_input(std::span<const std::uint8_t> id, const ECCPUBLICKEYBLOB& key, wire_bytes& out) {
  if (id.size() > sm2_max_id_length) return blob_bad_input;
  std::uint8_t entl[2];
  // The prefix counts bits, not bytes: 16 bytes become 128, written as 00 80.
  put_be16(static_cast<std::uint32_t>(id.size() * 8), entl);
  out.insert(out.end(), entl, entl + 2);
  out.insert(out.end(), id.begin(), id.end());
  // The SM2 standard fixes this order, with the public key after the curve values. Another order
  // would give a Z that no other implementation reproduces.
  for (const auto* parameter : {&sm2_curve.a, &sm2_curve.b, &sm2_curve.gx, &sm2_curve.gy}) {
    out.insert(out.end(), parameter->begin(), parameter->end());
  }
  append_tail(out, key.XCoordinate, coordinate_tail);
  append_tail(out, key.YCoordinate, coordinate_tail);
  return blob_ok;
}

// Wire form: 2-byte IV length, that many IV bytes, then padding type and feedback length with 4
// bytes each, all numbers big-endian. A 16-byte IV gives 26 bytes and an empty one 10.
int cipher_param_to_wire(const BLOCKCIPHERPARAM& param, wire_bytes& out) {
  if (param.IVLen > sizeof(param.IV)) return blob_bad_input;
  std::uint8_t length[2];
  put_be16(param.IVLen, length);
  out.insert(out.end(), length, length + 2);
  out.insert(out.end(), param.IV, param.IV + param.IVLen);
  append_be32(out, param.PaddingType);
  append_be32(out, param.FeedBitLen);
  return blob_ok;
}

// The public structure is copied as it lies in memory, so its bit length stays in host byte order.
// Of the private structure only the key field is sent, not its bit length.
std::array<std::uint8_t, ecc_ext_key_pair_size> ecc_ext_key_pair_to_wire(
    const ECCPUBLICKEYBLOB& public_key, const ECCPRIVATEKEYBLOB& private_key) {
  std::array<std::uint8_t, ecc_ext_key_pair_size> wire{};
  std::memcpy(wire.data(), &public_key, sizeof(public_key));
  std::memcpy(wire.data() + sizeof(public_key), private_key.PrivateKey,
              sizeof(private_key.PrivateKey));
  return wire;
}

// Fixed record: algorithm low byte first at 0, bit length in host order at 4, private key at 136.
// Bytes 8 to 135 stay zero from the initialisation.
std::array<std::uint8_t, ecc_ram_key_record_size> ecc_ram_key_record(
    const ECCPRIVATEKEYBLOB& private_key) {
  std::array<std::uint8_t, ecc_ram_key_record_size> wire{};
  put_le32(SGD_SM2, wire.data());
  std::memcpy(wire.data() + 4, &private_key.BitLen, 4);
  std::memcpy(wire.data() + 136, private_key.PrivateKey, sizeof(private_key.PrivateKey));
  return wire;
}

// The sizes come from the token, so they are checked before the blob is written. For 2048 bits the
// modulus takes 256 bytes and the answer needs at least 4 + 256 + 4 = 264.
int rsa_public_from_wire(std::span<const std::uint8_t> answer, RSAPUBLICKEYBLOB& blob) {
  if (answer.size() < 4) return blob_bad_input;
  const std::uint32_t bits = get_be32(answer.data());
  const std::size_t modulus_length = (std::size_t{bits} + 7) / 8;
  if (modulus_length > sizeof(blob.Modulus) || answer.size() < 4 + modulus_length + 4) {
    return blob_bad_input;
  }
  blob.AlgID = SGD_RSA;
  blob.BitLen = bits;
  set_tail(blob.Modulus, answer.data() + 4, modulus_length);
  std::memcpy(blob.PublicExponent, answer.data() + 4 + modulus_length, 4);
  return blob_ok;
}

// The first 4 bytes of the answer are skipped and the bit length is set to 256, whatever the token
// put there.
int ecc_public_from_wire(std::span<const std::uint8_t> answer, ECCPUBLICKEYBLOB& blob) {
  if (answer.size() < ecc_public_wire_size) return blob_bad_input;
  blob.BitLen = 256;
  set_tail(blob.XCoordinate, answer.data() + 4, coordinate_tail);
  set_tail(blob.YCoordinate, answer.data() + 36, coordinate_tail);
  return blob_ok;
}

// This answer carries no bit length, unlike the one for rsa_public_from_wire: the modulus starts
// at byte 0 and `bits` must be the size the caller requested. 2048 bits need at least 260 bytes.
int rsa_keygen_from_wire(std::span<const std::uint8_t> answer, std::uint32_t bits,
                         RSAPUBLICKEYBLOB& blob) {
  const std::size_t modulus_length = bits / 8;
  if (modulus_length > sizeof(blob.Modulus) || answer.size() < modulus_length + 4) {
    return blob_bad_input;
  }
  blob.AlgID = SGD_RSA;
  blob.BitLen = bits;
  set_tail(blob.Modulus, answer.data(), modulus_length);
  std::memcpy(blob.PublicExponent, answer.data() + modulus_length, 4);
  return blob_ok;
}

// Here X starts at byte 0 and Y at 32, with no length in front, so offsets are 4 lower than in
// ecc_public_from_wire.
int ecc_keygen_from_wire(std::span<const std::uint8_t> answer, ECCPUBLICKEYBLOB& blob) {
  if (answer.size() < 2 * coordinate_tail) return blob_bad_input;
  blob.BitLen = 256;
  set_tail(blob.XCoordinate, answer.data(), coordinate_tail);
  set_tail(blob.YCoordinate, answer.data() + 32, coordinate_tail);
  return blob_ok;
}

// r starts at byte 4 and s at 36; the 4 bytes in front are not evaluated.
int ecc_signature_from_wire(std::span<const std::uint8_t> answer, ECCSIGNATUREBLOB& blob) {
  if (answer.size() < 4 + ecc_signature_wire_size) return blob_bad_input;
  set_tail(blob.r, answer.data() + 4, coordinate_tail);
  set_tail(blob.s, answer.data() + 36, coordinate_tail);
  return blob_ok;
}

// Ciphertext longer than `limit` gives blob_over_limit, but with coordinates, hash and CipherLen
// filled in, so the caller can see the length needed. On blob_bad_input the blob is untouched.
int ecc_cipher_from_wire(std::span<const std::uint8_t> answer, ECCCIPHERBLOB* blob,
                         std::size_t limit) {
  if (blob == nullptr || answer.size() < ecc_cipher_wire_header) return blob_bad_input;
  const std::uint32_t cipher_length = get_be32(answer.data() + 101);
  const bool over_limit = cipher_length > limit;
  // The header size was checked above, so the subtraction cannot wrap. A length over the limit
  // skips this test because no ciphertext is copied then.
  if (!over_limit && answer.size() - ecc_cipher_wire_header < cipher_length) return blob_bad_input;
  set_tail(blob->XCoordinate, answer.data() + 5, coordinate_tail);
  set_tail(blob->YCoordinate, answer.data() + 37, coordinate_tail);
  std::memcpy(blob->HASH, answer.data() + 69, sizeof(blob->HASH));
  blob->CipherLen = cipher_length;
  if (over_limit) return blob_over_limit;
  // At most `limit` bytes are written, so the blob's allocation must hold that many from the
  // Cipher offset onward.
  std::memcpy(cipher_bytes(blob), answer.data() + ecc_cipher_wire_header, cipher_length);
  return blob_ok;
}

int rsa_ext_key_pair_from_wire(std::span<const std::uint8_t> public_answer,
                               std::span<const std::uint8_t> private_answer,
                               RSAPRIVATEKEYBLOB& blob) {
  static_assert(rsa_ext_public_part + rsa_ext_private_part == sizeof(RSAPRIVATEKEYBLOB));
  if (public_answer.size() < rsa_ext_public_part || private_answer.size() < rsa_ext_private_part) {
    return blob_bad_input;
  }
  // The two answers together are the memory image of the structure: the public part fills the
  // front, the private part the rest. The assertion above keeps the copies within its size.
  auto* raw = reinterpret_cast<std::uint8_t*>(&blob);
  std::memcpy(raw, public_answer.data(), rsa_ext_public_part);
  std::memcpy(raw + rsa_ext_public_part, private_answer.data(), rsa_ext_private_part);
  // Must follow the raw copy, which has just filled both fields with the token's bytes.
  blob.AlgID = SGD_RSA;
  blob.BitLen = get_be32(public_answer.data() + 4);  // the token delivers it big-endian
  return blob_ok;
}

// Copies the whole key field, not a 32-byte tail, so the answer must already have the field's
// alignment.
int ecc_ext_private_from_wire(std::span<const std::uint8_t> answer, ECCPRIVATEKEYBLOB& blob) {
  if (answer.size() < sizeof(blob.PrivateKey)) return blob_bad_input;
  blob.BitLen = 256;
  std::memcpy(blob.PrivateKey, answer.data(), sizeof(blob.PrivateKey));
  return blob_ok;
}

// Coordinates come at full field width after 8 skipped bytes: X at 8, Y at 72, so 136 bytes are
// needed.
int ecc_ext_public_from_wire(std::span<const std::uint8_t> answer, ECCPUBLICKEYBLOB& blob) {
  constexpr std::size_t needed = 8 + sizeof(blob.XCoordinate) + sizeof(blob.YCoordinate);
  if (answer.size() < needed) return blob_bad_input;
  blob.BitLen = 256;
  std::memcpy(blob.XCoordinate, answer.data() + 8, sizeof(blob.XCoordinate));
  std::memcpy(blob.YCoordinate, answer.data() + 72, sizeof(blob.YCoordinate));
  return blob_ok;
}

}  // namespace zq5::skf

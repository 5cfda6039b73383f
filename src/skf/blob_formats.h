// SPDX-License-Identifier: Apache-2.0
// Key and cipher blobs: the compact big-endian forms the token's commands take and give, the
// external-key records it takes as they lie in memory, and the algorithm identifier tables.
#ifndef ZQ5_SKF_BLOB_FORMATS_H
#define ZQ5_SKF_BLOB_FORMATS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

using wire_bytes = std::vector<std::uint8_t>;

// Results of the readers and of the writers that can refuse a blob.
inline constexpr int blob_ok = 0;
inline constexpr int blob_bad_input = 1;   // answer too short, or blob not representable
inline constexpr int blob_over_limit = 2;  // ciphertext longer than the caller can take

inline constexpr std::uint32_t ecc_cipher_wire_tag = 0x00000100;
inline constexpr std::uint32_t enveloped_key_wire_tag = 0x00020400;
inline constexpr std::size_t ecc_public_wire_size = 68;
inline constexpr std::size_t ecc_signature_wire_size = 64;
inline constexpr std::size_t ecc_cipher_wire_header = 105;  // everything but the ciphertext
inline constexpr std::size_t enveloped_key_max_cipher = 64;
inline constexpr std::size_t rsa_ext_public_part = 268;   // AlgID to PublicExponent
inline constexpr std::size_t rsa_ext_private_part = 896;  // PrivateExponent to Coefficient
inline constexpr std::size_t ecc_ext_key_pair_size = 196;
inline constexpr std::size_t ecc_ram_key_record_size = 200;
// Largest ciphertext written by default: the largest plaintext any SM2 decryption returns.
inline constexpr std::size_t ecc_cipher_default_max = 2048;
// ENTL is the ID length in bits in 16 bits.
inline constexpr std::size_t sm2_max_id_length = 0xFFFF / 8;

// The recommended SM2 curve of GM/T 0003.5 (GB/T 32918.5), big-endian.
struct sm2_curve_parameters {
  std::array<std::uint8_t, 32> p, a, b, n, gx, gy;
};
extern const sm2_curve_parameters sm2_curve;

// ---- Algorithm identifiers ----

// Maps the interface's alias values to the token's identifiers; any other value is unchanged.
std::uint32_t to_token_alg(std::uint32_t interface_alg);
// The 27 symmetric identifiers the token knows (aliases must be mapped first).
bool is_token_cipher_alg(std::uint32_t token_alg);
bool is_digest_alg(std::uint32_t alg);
// 8 for the DES and triple-DES identifiers, 16 for every other value, known or not.
std::uint32_t cipher_block_size(std::uint32_t token_alg);
// 8, 24 or 32 for the DES, three-key triple-DES, AES-192 and AES-256 identifiers, else 16.
std::uint32_t cipher_key_length(std::uint32_t token_alg);
// True for the standard CBC, CFB and OFB modes (SM1, SSF33, SM4), whose IV must be one block.
bool needs_iv(std::uint32_t token_alg);
// The token's hash code: the identifier, except SGD_SHA256 (4), which the token knows as 3.
std::uint32_t token_hash_code(std::uint32_t hash_alg);

// ---- Forms the library writes into command data ----

// BitLen (4, big-endian) · modulus value · PublicExponent (4 bytes as stored), appended to out.
// Flag clear: BitLen is converted only when 1024 or 2048 (else sent in host order) and the modulus
// takes BitLen/8 bytes; flag set: always converted, (BitLen+7)/8 bytes. blob_bad_input, nothing
// appended, when the modulus length exceeds the 256-byte field.
int rsa_public_to_wire(const RSAPUBLICKEYBLOB& blob, bool always_convert, wire_bytes& out);
// BitLen (4, big-endian; above 256 sent as 256, the coordinates being 32 bytes) · X32 · Y32.
std::array<std::uint8_t, ecc_public_wire_size> ecc_public_to_wire(const ECCPUBLICKEYBLOB& blob);
// r32 · s32.
std::array<std::uint8_t, ecc_signature_wire_size> ecc_signature_to_wire(
    const ECCSIGNATUREBLOB& blob);
// 00 00 01 00 · 04 · X32 · Y32 · HASH · CipherLen (4) · Cipher, appended to out. The blob must
// hold CipherLen ciphertext bytes; blob_bad_input, nothing appended, when CipherLen exceeds
// max_cipher.
int ecc_cipher_to_wire(const ECCCIPHERBLOB& blob, wire_bytes& out,
                       std::size_t max_cipher = ecc_cipher_default_max);
// The "ImportECCKeyPair" data, 217 bytes plus the ciphertext (sent only when CipherLen is at most
// 64; the field keeps the caller's value), appended to out. Version is not sent.
void enveloped_key_to_wire(const ENVELOPEDKEYBLOB& blob, wire_bytes& out);
// ENTL · ID · a · b · xG · yG · X32 · Y32, the input of the SM2 identity digest Z, appended to out:
// 194 bytes plus the ID. blob_bad_input, nothing appended, for an ID above sm2_max_id_length.
int sm2_z_input(std::span<const std::uint8_t> id, const ECCPUBLICKEYBLOB& key, wire_bytes& out);
// IVLen (2) · the first IVLen bytes of IV · PaddingType (4) · FeedBitLen (4), appended to out:
// the cipher parameters of "EncryptInit", "DecryptInit" and "MacInit". blob_bad_input, nothing
// appended, for an IVLen above the 32-byte IV field.
int cipher_param_to_wire(const BLOCKCIPHERPARAM& param, wire_bytes& out);

// The external-key records, host byte order, taken by the token as they lie in memory.
// "ImportExtECCKeyPair": the public blob (132) then the PrivateKey field (64).
std::array<std::uint8_t, ecc_ext_key_pair_size> ecc_ext_key_pair_to_wire(
    const ECCPUBLICKEYBLOB& public_key, const ECCPRIVATEKEYBLOB& private_key);
// "ImportExtECCKeyPairToRam": SGD_SM2 (4) · the private blob's BitLen (4) · 128 zero bytes · the
// PrivateKey field (64).
std::array<std::uint8_t, ecc_ram_key_record_size> ecc_ram_key_record(
    const ECCPRIVATEKEYBLOB& private_key);

// ---- Answer readers: each takes the whole answer and never reads past its end ----
// On blob_bad_input nothing is written. Fields that the reader does not name keep their bytes,
// including the leading bytes of right-aligned numbers.

// "ExportPublicKey" of an RSA key: BitLen (4, big-endian) · Modulus ((BitLen+7)/8) · exponent (4).
// Sets AlgID SGD_RSA, BitLen, the modulus right-aligned and PublicExponent.
int rsa_public_from_wire(std::span<const std::uint8_t> answer, RSAPUBLICKEYBLOB& blob);
// An ECC public key answer: 4 unused bytes · X (32) · Y (32). Sets BitLen 256, X32, Y32.
int ecc_public_from_wire(std::span<const std::uint8_t> answer, ECCPUBLICKEYBLOB& blob);
// "GenRSAKeyPair": Modulus (bits/8) · exponent (4). Sets AlgID, BitLen = bits, modulus, exponent.
int rsa_keygen_from_wire(std::span<const std::uint8_t> answer, std::uint32_t bits,
                         RSAPUBLICKEYBLOB& blob);
// "GenECCKeyPair": X (32) · Y (32). Sets BitLen 256, X32, Y32.
int ecc_keygen_from_wire(std::span<const std::uint8_t> answer, ECCPUBLICKEYBLOB& blob);
// A signature answer: 4 unused bytes · r (32) · s (32). Sets r32 and s32.
int ecc_signature_from_wire(std::span<const std::uint8_t> answer, ECCSIGNATUREBLOB& blob);
// A ciphertext answer: 5 bytes not checked · X32 · Y32 · HASH · CipherLen (4) · Cipher. *blob must
// have room for limit ciphertext bytes. CipherLen above limit: X, Y, HASH and CipherLen are set,
// Cipher is not, and the result is blob_over_limit. A ciphertext cut short is blob_bad_input.
int ecc_cipher_from_wire(std::span<const std::uint8_t> answer, ECCCIPHERBLOB* blob,
                         std::size_t limit);
// "ExportExtRSAPubKey" (AlgID to PublicExponent, BitLen big-endian) and "GenExtRSAKeyPair" (the
// private fields) laid into one blob; AlgID set to SGD_RSA and BitLen to host order. Each answer
// must hold its part of the blob; bytes past it are ignored.
int rsa_ext_key_pair_from_wire(std::span<const std::uint8_t> public_answer,
                               std::span<const std::uint8_t> private_answer,
                               RSAPRIVATEKEYBLOB& blob);
// "GenExtSM2KeyPair": the PrivateKey field, 64 bytes. Sets BitLen 256 and PrivateKey.
int ecc_ext_private_from_wire(std::span<const std::uint8_t> answer, ECCPRIVATEKEYBLOB& blob);
// "ExportExtSM2PubKey": 8 unused bytes · XCoordinate (64) · YCoordinate (64). Sets BitLen 256.
int ecc_ext_public_from_wire(std::span<const std::uint8_t> answer, ECCPUBLICKEYBLOB& blob);

}  // namespace zq5::skf

#endif  // ZQ5_SKF_BLOB_FORMATS_H

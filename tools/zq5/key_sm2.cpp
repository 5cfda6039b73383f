// SPDX-License-Identifier: Apache-2.0
// zq5 key for SM2 containers: the public key as SubjectPublicKeyInfo on the SM2 curve, signatures
// over SM3(Z || M) with Z from the signer's ID (the token computes the digest) in the DER form
// OpenSSL reads, and ciphertexts in the DER form of GM/T 0009 (x, y, C3, C2) that OpenSSL reads
// and writes.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "der_codec.h"
#include "key_family.h"
#include "output.h"
#include "skf_library.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// Used when no ID was given. The ID goes into the signed digest, so a signature made with one ID
// does not verify with another.
constexpr std::string_view k_default_id = "1234567812345678";
// SubjectPublicKeyInfo of an SM2 key up to the point: id-ecPublicKey, the SM2 curve, the BIT
// STRING of the uncompressed point.
constexpr std::array<std::uint8_t, 27> k_spki_prefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
// 27 prefix bytes and two 32-byte coordinates, 91 in all; from_spki accepts exactly this size.
constexpr std::size_t k_spki_size = k_spki_prefix.size() + 64;
constexpr std::size_t k_max_message = std::size_t{64} * 1024 * 1024;
constexpr std::size_t k_max_plaintext = 1024;
// Ample for what encrypt writes: 1024 plaintext bytes give at most 1136 bytes of DER, with 70 for
// x and y, 34 for the hash, 1028 for C2 and 4 for the outer header.
constexpr std::size_t k_max_der = 4096;

using bytes = std::vector<std::uint8_t>;

// A non-negative INTEGER of at most 32 bytes of value, right-aligned into a 64-byte field.
bool der_number(std::span<const std::uint8_t> value, BYTE* field) {
  // A set top bit makes a DER INTEGER negative. A positive value with that bit has a zero byte in
  // front, so a full 32-byte coordinate may arrive as 33 bytes and still fit once that byte is
  // dropped.
  if (value.empty() || (value[0] & 0x80) != 0) return false;
  value = der::unsigned_value(value);
  if (value.size() > 32) return false;
  std::memset(field, 0, 64);
  // A 32-byte value fills bytes 32 to 63 of the field and a one-byte value only byte 63, which is
  // the layout tail32 reads.
  std::copy(value.begin(), value.end(), field + 64 - value.size());
  return true;
}

// The blob fields are 64 bytes wide, but SM2 numbers have 32 bytes and sit in the second half. The
// span points into the blob, so the blob must outlive it.
std::span<const std::uint8_t> tail32(const BYTE* field) {
  return {field + 32, 32};
}

// No DER lengths are computed: both coordinates are copied at their full 32 bytes, leading zeros
// included, so the lengths inside the fixed prefix hold for every key.
bytes spki(const ECCPUBLICKEYBLOB& key) {
  bytes out(k_spki_prefix.begin(), k_spki_prefix.end());
  out.insert(out.end(), key.XCoordinate + 32, key.XCoordinate + 64);
  out.insert(out.end(), key.YCoordinate + 32, key.YCoordinate + 64);
  return out;
}

// The exact size and prefix take the place of a DER parser, so a compressed point or another curve
// is refused. The size is tested first and keeps the comparison and both copies in range: X is at
// 27 to 58, Y at 59 to 90.
std::optional<ECCPUBLICKEYBLOB> from_spki(std::span<const std::uint8_t> der) {
  if (der.size() != k_spki_size ||
      !std::equal(k_spki_prefix.begin(), k_spki_prefix.end(), der.begin()))
    return std::nullopt;
  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  std::copy_n(der.begin() + k_spki_prefix.size(), 32, key.XCoordinate + 32);
  std::copy_n(der.begin() + k_spki_prefix.size() + 32, 32, key.YCoordinate + 32);
  return key;
}

bytes signature_der(const ECCSIGNATUREBLOB& signature) {
  bytes body;
  der::put_integer(body, tail32(signature.r));
  der::put_integer(body, tail32(signature.s));
  bytes out;
  der::put_item(out, 0x30, body);
  return out;
}

std::optional<ECCSIGNATUREBLOB> signature_from_der(std::span<const std::uint8_t> der) {
  std::size_t at = 0;
  std::span<const std::uint8_t> body;
  std::span<const std::uint8_t> r;
  std::span<const std::uint8_t> s;
  ECCSIGNATUREBLOB out{};
  // Nothing may follow the SEQUENCE, and below nothing may follow s inside it, so a signature file
  // with extra bytes is refused.
  if (!der::read_item(der, at, 0x30, body) || at != der.size()) return std::nullopt;
  std::size_t in = 0;
  if (!der::read_item(body, in, 0x02, r) || !der::read_item(body, in, 0x02, s) ||
      in != body.size() || !der_number(r, out.r) || !der_number(s, out.s)) {
    return std::nullopt;
  }
  return out;
}

// The blob with room for its ciphertext.
struct cipher_storage {
  bytes storage;
  ECCCIPHERBLOB* blob() { return reinterpret_cast<ECCCIPHERBLOB*>(storage.data()); }
  // Everything before Cipher, the c2 ciphertext bytes and one more. The vector starts zeroed, so
  // the unused upper halves of the coordinates and CipherLen are 0 until filled in.
  explicit cipher_storage(std::size_t c2) : storage(offsetof(ECCCIPHERBLOB, Cipher) + c2 + 1) {}
};

// Writes the four items in the order cipher_from_der reads them, with the hash ahead of the
// ciphertext. CipherLen must already be set, as it alone says how many bytes of Cipher to take.
bytes cipher_der(const ECCCIPHERBLOB& c) {
  bytes body;
  der::put_integer(body, tail32(c.XCoordinate));
  der::put_integer(body, tail32(c.YCoordinate));
  der::put_item(body, 0x04, std::span<const std::uint8_t>(c.HASH, 32));
  der::put_item(body, 0x04, std::span<const std::uint8_t>(c.Cipher, c.CipherLen));
  bytes out;
  der::put_item(out, 0x30, body);
  return out;
}

std::optional<cipher_storage> cipher_from_der(std::span<const std::uint8_t> der) {
  std::size_t at = 0;
  std::span<const std::uint8_t> body;
  if (!der::read_item(der, at, 0x30, body) || at != der.size()) return std::nullopt;
  std::size_t in = 0;
  std::span<const std::uint8_t> x;
  std::span<const std::uint8_t> y;
  std::span<const std::uint8_t> hash;
  std::span<const std::uint8_t> c2;
  // The hash must be the 32 bytes of an SM3 value, because it is copied whole into HASH. An empty
  // C2 is refused, so decrypt never works with a zero-length buffer.
  if (!der::read_item(body, in, 0x02, x) || !der::read_item(body, in, 0x02, y) ||
      !der::read_item(body, in, 0x04, hash) || !der::read_item(body, in, 0x04, c2) ||
      in != body.size() || hash.size() != 32 || c2.empty()) {
    return std::nullopt;
  }
  // Sized from the parsed C2, so the copy into Cipher below fits exactly and CipherLen agrees with
  // the storage.
  cipher_storage out(c2.size());
  ECCCIPHERBLOB* blob = out.blob();
  if (!der_number(x, blob->XCoordinate) || !der_number(y, blob->YCoordinate)) return std::nullopt;
  std::copy(hash.begin(), hash.end(), blob->HASH);
  blob->CipherLen = static_cast<ULONG>(c2.size());
  std::copy(c2.begin(), c2.end(), blob->Cipher);
  return out;
}

// Fills `key` or reports the failure and sets `exit`. The blob is used whole afterwards, for Z and
// for verification.
bool public_key(const key_context& k, ECCPUBLICKEYBLOB& key, int& exit) {
  ULONG length = sizeof(key);
  const ULONG status =
      skf().ExportPublicKey(k.container, k.sign_slot(), reinterpret_cast<BYTE*>(&key), &length);
  if (status != SAR_OK) {
    exit = report_failure(k.options, container_what(k, "exporting the public key"), status);
    return false;
  }
  // An RSA public key blob has another size, so the length identifies the kind of key.
  if (length != sizeof(key)) {
    exit = fail(k.options, exit_failed, "ZQ5_NOT_SM2", "the key pair is not an SM2 key pair");
    return false;
  }
  return true;
}

// SM3(Z || M) on the token, Z from the ID and the public key.
bool identity_digest(const key_context& k, const ECCPUBLICKEYBLOB& key, const bytes& message,
                     std::array<BYTE, 32>& digest, int& exit) {
  // id_given, and not an empty string, decides on the default, so an ID explicitly given as empty
  // is passed on as it is.
  const std::string id = k.request.id_given ? k.request.id : std::string(k_default_id);
  return token_digest(k, SGD_SM3, &key, id, message, digest, digest.size(), exit);
}

// Stateless, with one const instance for all calls. Sign and verify both export the container's
// public key and go through identity_digest, so they arrive at the same digest for the same
// message and ID. The blobs of the token interface and the DER files meet only in the conversion
// functions above.
class sm2_keys : public key_family {
 public:
  int generate(const key_context& k) const override {
    ECCPUBLICKEYBLOB key{};
    const ULONG status = skf().GenECCKeyPair(k.container, SGD_SM2_1, &key);
    if (status != SAR_OK)
      return report_failure(k.options, container_what(k, "generating an SM2 key pair"), status);
    return report_generated(
        k, "sm2", spki(key),
        fmt::format("SM2 signing key pair generated in \"{}\"", k.request.container));
  }

  int export_public(const key_context& k) const override {
    ECCPUBLICKEYBLOB key{};
    int exit = exit_ok;
    if (!public_key(k, key, exit)) return exit;
    return write_public_key(k, spki(key));
  }

  int sign(const key_context& k) const override {
    bytes message;
    int exit = exit_ok;
    if (!read_key_input(k.options, k.request.input, k_max_message, message, exit)) return exit;
    ECCPUBLICKEYBLOB key{};
    std::array<BYTE, 32> digest{};
    // Signing needs the public key as well, because Z covers it; so it has to be exported before
    // the digest can be made. request.hash plays no part, as SM2 signatures here always use SM3.
    if (!public_key(k, key, exit) || !identity_digest(k, key, message, digest, exit)) return exit;
    ECCSIGNATUREBLOB signature{};
    // The second argument selects the key pair: 1 for the signing slot, 0 for the exchange slot.
    const ULONG status = skf().ECCSignDataEx(k.container, k.sign_slot() == TRUE ? 1 : 0,
                                             digest.data(), digest.size(), &signature);
    if (status != SAR_OK) return report_failure(k.options, container_what(k, "signing"), status);
    return write_key_output(k.options, k.request, signature_der(signature), "signature");
  }

  int verify(const key_context& k) const override {
    bytes message;
    bytes der;
    int exit = exit_ok;
    if (!read_key_input(k.options, k.request.signature, k_max_der, der, exit) ||
        !read_key_input(k.options, k.request.input, k_max_message, message, exit)) {
      return exit;
    }
    // Parsed before the token is asked for anything, so a malformed file ends as a usage error
    // without hashing the message.
    std::optional<ECCSIGNATUREBLOB> signature = signature_from_der(der);
    if (!signature)
      return fail(k.options, exit_usage, status_usage, "the signature is not a DER SM2 signature");
    ECCPUBLICKEYBLOB key{};
    std::array<BYTE, 32> digest{};
    if (!public_key(k, key, exit) || !identity_digest(k, key, message, digest, exit)) return exit;
    const ULONG status =
        skf().ECCVerify(k.session.device(), &key, digest.data(), digest.size(), &*signature);
    if (status != SAR_OK) return report_failure(k.options, container_what(k, "verifying"), status);
    return report_good_signature(k);
  }

  int encrypt(const global_options& options, key_request& r, DEVHANDLE device,
              std::span<const std::uint8_t> public_der) const override {
    std::optional<ECCPUBLICKEYBLOB> key = from_spki(public_der);
    if (!key) return fail(options, exit_usage, status_usage, "the public key is not an SM2 key");
    bytes plain;
    int exit = exit_ok;
    if (!read_key_input(options, r.input, k_max_plaintext, plain, exit)) return exit;
    if (plain.empty())
      return fail(options, exit_usage, status_usage, "there is nothing to encrypt");
    // SM2 ciphertext C2 is as long as the plaintext, so the plaintext's size is the room the blob
    // needs.
    cipher_storage cipher(plain.size());
    const ULONG status = skf().ExtECCEncrypt(device, &*key, plain.data(),
                                             static_cast<ULONG>(plain.size()), cipher.blob());
    // Cleared before the status check, so a failed encryption does not skip it.
    std::fill(plain.begin(), plain.end(), std::uint8_t{0});
    if (status != SAR_OK) return report_failure(options, "encrypting to the SM2 key", status);
    return write_key_output(options, r, cipher_der(*cipher.blob()), "ciphertext");
  }

  int decrypt(const key_context& k) const override {
    bytes der;
    int exit = exit_ok;
    if (!read_key_input(k.options, k.request.input, k_max_der, der, exit)) return exit;
    std::optional<cipher_storage> cipher = cipher_from_der(der);
    if (!cipher)
      return fail(k.options, exit_usage, status_usage, "the input is not a DER SM2 ciphertext");
    // The plaintext is as long as C2, whose length cipher_from_der took from the file and found to
    // be non-zero.
    bytes plain(cipher->blob()->CipherLen);
    ULONG length = static_cast<ULONG>(plain.size());
    const ULONG status = skf().ECCPrvKeyDecryptEx(k.container, k.sign_slot() == TRUE ? 1 : 0,
                                                  cipher->blob(), plain.data(), &length);
    if (status != SAR_OK) return report_failure(k.options, container_what(k, "decrypting"), status);
    // `length` now holds the token's answer; the cap lets it shorten the buffer but never extend
    // it with bytes the token did not write.
    plain.resize(std::min<std::size_t>(length, plain.size()));
    const int written = write_key_output(k.options, k.request, plain, "plaintext");
    std::fill(plain.begin(), plain.end(), std::uint8_t{0});
    return written;
  }
};

}  // namespace

// Created on first use and alive until the program ends, so the reference can be kept.
const key_family& sm2_family() {
  static const sm2_keys family;
  return family;
}

}  // namespace zq5::cli

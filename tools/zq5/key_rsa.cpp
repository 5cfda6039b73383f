// SPDX-License-Identifier: Apache-2.0
// zq5 key for RSA containers: the public key as an rsaEncryption SubjectPublicKeyInfo, PKCS#1
// v1.5 signatures over a SHA-1, SHA-256 or SM3 DigestInfo (the token hashes the file) as the raw
// bytes openssl dgst -sign writes, PKCS#1 v1.5 encryption and decryption, and the import of a
// key pair from PEM or DER (PKCS#1 or PKCS#8) into the container's exchange slot.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "der_codec.h"
#include "key_family.h"
#include "memory/wiping_allocator.h"
#include "output.h"
#include "pem.h"
#include "skf_library.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

using bytes = std::vector<std::uint8_t>;

// The verbs read the whole message into memory before hashing it, so this also bounds how much
// memory an input file can claim.
constexpr std::size_t k_max_message = std::size_t{64} * 1024 * 1024;
// The read limit for a signature or ciphertext file and the size of the decryption buffer;
// supporting a larger modulus means raising it.
constexpr std::size_t k_max_block = 256;  // a 2048-bit modulus
constexpr std::size_t k_max_key_file = 16384;
constexpr std::size_t k_pkcs1_overhead = 11;  // PKCS#1 v1.5: at least 8 padding bytes and 3 more
// The key selector in the numeric form that RSAPrivateOperation and RSADecrypt take, while
// ExportPublicKey takes the BOOL of sign_slot().
constexpr ULONG k_selector_sign = 1;
constexpr ULONG k_selector_exchange = 0;
// Both the room offered to ExportPublicKey and the exact length its answer must have.
constexpr ULONG k_public_blob_size = sizeof(RSAPUBLICKEYBLOB);
// rsaEncryption with its NULL parameters: the AlgorithmIdentifier of an RSA public key.
constexpr std::array<std::uint8_t, 15> k_rsa_algorithm = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// The hashes a signature may use: the digest algorithm and the DigestInfo prefix (SEQUENCE of
// the AlgorithmIdentifier and the OCTET STRING header) of each.
struct hash_form {
  std::string_view name;
  ULONG algorithm;
  std::size_t size;
  // The second byte counts everything after it, digest included: for sha256 0x31 is 49, the 17
  // remaining prefix bytes plus 32 of digest. Prefix, size and algorithm therefore have to change
  // together.
  std::vector<std::uint8_t> prefix;
};

// The match is exact and case-sensitive, and an unknown name gives nullptr, which digest_info
// turns into a usage error. The table is static, so the returned pointer stays valid after the
// call.
const hash_form* hash_named(std::string_view name) {
  static const hash_form k_forms[] = {
      {"sha1",
       SGD_SHA1,
       20,
       {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
      {"sha256",
       SGD_SHA256,
       32,
       {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
        0x05, 0x00, 0x04, 0x20}},
      {"sm3",
       SGD_SM3,
       32,
       {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05,
        0x00, 0x04, 0x20}},
  };
  for (const hash_form& form : k_forms) {
    if (form.name == name) return &form;
  }
  return nullptr;
}

std::size_t modulus_bytes(const RSAPUBLICKEYBLOB& key) {
  // Rounds up to whole bytes, so 1024 bits give 128. The cap at the field size keeps the
  // subtraction in spki() from running below the start of Modulus, whatever BitLen a blob holds.
  return std::min<std::size_t>((key.BitLen + 7) / 8, sizeof(key.Modulus));
}

// Builds the structure from the inside out, because each DER header needs the length of its
// finished content: the two INTEGERs, the SEQUENCE around them, the BIT STRING, then the outer
// SEQUENCE with the algorithm in front.
bytes spki(const RSAPUBLICKEYBLOB& key) {
  const std::size_t n = modulus_bytes(key);
  bytes numbers;
  // The modulus sits right-aligned in its field: for a 1024-bit key in the 256-byte field it is
  // the last 128 bytes.
  der::put_integer(numbers,
                   std::span<const std::uint8_t>(key.Modulus + sizeof(key.Modulus) - n, n));
  der::put_integer(numbers, key.PublicExponent);
  bytes rsa_key;
  der::put_item(rsa_key, 0x30, numbers);
  // A BIT STRING starts with its count of unused bits, which is 0 because the key fills whole
  // bytes.
  bytes bit_string = {0x00};
  bit_string.insert(bit_string.end(), rsa_key.begin(), rsa_key.end());
  bytes body(k_rsa_algorithm.begin(), k_rsa_algorithm.end());
  der::put_item(body, 0x03, bit_string);
  bytes out;
  der::put_item(out, 0x30, body);
  return out;
}

// The blob of a 1024 or 2048-bit rsaEncryption SubjectPublicKeyInfo with an exponent of at most
// four bytes: the sizes the token works with.
std::optional<RSAPUBLICKEYBLOB> from_spki(std::span<const std::uint8_t> der) {
  std::size_t at = 0;
  std::span<const std::uint8_t> body;
  // At each level the read position has to end exactly at the end of the enclosing item, so
  // trailing bytes make the key invalid instead of being ignored.
  if (!der::read_item(der, at, 0x30, body) || at != der.size()) return std::nullopt;
  // The algorithm is compared byte for byte, so an rsaEncryption identifier without the NULL
  // parameters is refused too. The size test comes first, as std::equal would otherwise read past
  // a short body.
  if (body.size() < k_rsa_algorithm.size() ||
      !std::equal(k_rsa_algorithm.begin(), k_rsa_algorithm.end(), body.begin()))
    return std::nullopt;
  std::size_t in = k_rsa_algorithm.size();
  std::span<const std::uint8_t> bits;
  if (!der::read_item(body, in, 0x03, bits) || in != body.size() || bits.empty() || bits[0] != 0)
    return std::nullopt;
  bits = bits.subspan(1);
  std::size_t k = 0;
  std::span<const std::uint8_t> numbers;
  if (!der::read_item(bits, k, 0x30, numbers) || k != bits.size()) return std::nullopt;
  std::size_t i = 0;
  std::span<const std::uint8_t> n;
  std::span<const std::uint8_t> e;
  if (!der::read_item(numbers, i, 0x02, n) || !der::read_item(numbers, i, 0x02, e) ||
      i != numbers.size())
    return std::nullopt;
  // A positive DER INTEGER with its top bit set carries a leading zero byte, so a 1024-bit modulus
  // usually takes 129 content bytes. The sizes are checked on the value without it.
  n = der::unsigned_value(n);
  e = der::unsigned_value(e);
  if ((n.size() != 128 && n.size() != 256) || e.empty() || e.size() > 4) return std::nullopt;
  RSAPUBLICKEYBLOB key{};
  key.AlgID = SGD_RSA;
  key.BitLen = static_cast<ULONG>(n.size() * 8);
  // Right-aligned, as spki() reads it back. The size checks above keep both offsets inside their
  // fields; exponent 65537 (01 00 01) fills the last three bytes, and the zero-initialised blob
  // supplies the padding before it.
  std::copy(n.begin(), n.end(), key.Modulus + sizeof(key.Modulus) - n.size());
  std::copy(e.begin(), e.end(), key.PublicExponent + sizeof(key.PublicExponent) - e.size());
  return key;
}

ULONG selector_of(const key_context& k) {
  return k.sign_slot() == TRUE ? k_selector_sign : k_selector_exchange;
}

// Fills `key` or reports the failure and sets `exit`; on true, `exit` is left as it was. Callers
// rely on BitLen being 1024 or 2048 afterwards, since their buffer sizes come from it through
// modulus_bytes().
bool public_key(const key_context& k, RSAPUBLICKEYBLOB& key, int& exit) {
  ULONG length = k_public_blob_size;
  const ULONG status =
      skf().ExportPublicKey(k.container, k.sign_slot(), reinterpret_cast<BYTE*>(&key), &length);
  if (status != SAR_OK) {
    exit = report_failure(k.options, container_what(k, "exporting the public key"), status);
    return false;
  }
  // An SM2 public key has a shorter blob, so the length tells the two kinds of container apart
  // before BitLen is given any meaning.
  if (length != k_public_blob_size || (key.BitLen != 1024 && key.BitLen != 2048)) {
    exit = fail(k.options, exit_failed, "ZQ5_NOT_RSA", "the key pair is not an RSA key pair");
    return false;
  }
  return true;
}

// The DigestInfo of the data, the hash computed by the token.
bool digest_info(const key_context& k, const bytes& message, bytes& info, int& exit) {
  const hash_form* form = hash_named(k.request.hash);
  if (form == nullptr) {
    exit = fail(k.options, exit_usage, status_usage,
                fmt::format("unknown hash \"{}\": sha1, sha256 or sm3", k.request.hash));
    return false;
  }
  // Room for more than the longest hash in the table; only the first form->size bytes are used.
  std::array<BYTE, 64> digest{};
  if (!token_digest(k, form->algorithm, nullptr, "", message, digest, form->size, exit))
    return false;
  // For sha256 the result is 19 prefix bytes and 32 digest bytes, 51 in all. Sign and verify both
  // come through here, so they work on the same encoding for the same --hash value and message.
  info = form->prefix;
  info.insert(info.end(), digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(form->size));
  return true;
}

// A private key file as DER: PEM "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE KEY" (PKCS#8), or DER
// as it is. Encrypted keys are not read.
std::optional<memory::wiped_bytes> private_key_der(const bytes& file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  // The full BEGIN line is searched for, so "PRIVATE KEY" does not match inside an "RSA PRIVATE
  // KEY" or "ENCRYPTED PRIVATE KEY" header, and the order of the labels does not matter.
  for (const std::string_view label : {"RSA PRIVATE KEY", "PRIVATE KEY"}) {
    if (text.find(fmt::format("-----BEGIN {}-----", label)) == std::string_view::npos) continue;
    std::optional<bytes> der = pem_decode(label, text);
    if (!der) return std::nullopt;
    memory::wiped_bytes out(der->begin(), der->end());
    // The decoder returns an ordinary vector, which would leave the key in freed memory, so it is
    // cleared once the copy is made.
    memory::wipe(der->data(), der->size());
    return out;
  }
  // 0x30 is the tag of the SEQUENCE that both DER forms start with. This is only a first filter:
  // whether the content is an RSA private key is decided by the conversion in import_rsa_key.
  if (file.empty() || file[0] != 0x30) return std::nullopt;
  return memory::wiped_bytes(file.begin(), file.end());
}

// Holds no state, so one const instance serves all calls. The container verbs take everything from
// the key_context; encrypt works without a container and gets only the device and the recipient's
// key. Sign and verify first export the container's public key, for the modulus size that their
// lengths are checked against, and then hash the message.
class rsa_keys : public key_family {
 public:
  int generate(const key_context& k) const override {
    // Any type other than "rsa1024" means 2048 bits here; no name is rejected, and request.type is
    // passed on to the report as it stands.
    const ULONG bits = k.request.type == "rsa1024" ? 1024 : 2048;
    RSAPUBLICKEYBLOB key{};
    const ULONG status = skf().GenRSAKeyPair(k.container, bits, &key);
    if (status != SAR_OK) {
      return report_failure(
          k.options, container_what(k, fmt::format("generating an RSA-{} key pair", bits)), status);
    }
    return report_generated(
        k, k.request.type, spki(key),
        fmt::format("RSA-{} signing key pair generated in \"{}\"", bits, k.request.container));
  }

  int export_public(const key_context& k) const override {
    RSAPUBLICKEYBLOB key{};
    int exit = exit_ok;
    if (!public_key(k, key, exit)) return exit;
    return write_public_key(k, spki(key));
  }

  int sign(const key_context& k) const override {
    bytes message;
    int exit = exit_ok;
    if (!read_key_input(k.options, k.request.input, k_max_message, message, exit)) return exit;
    RSAPUBLICKEYBLOB key{};
    bytes info;
    // The short circuit keeps the order: a container without a usable RSA key fails before the
    // message is sent to the token for hashing.
    if (!public_key(k, key, exit) || !digest_info(k, message, info, exit)) return exit;
    const std::size_t size = modulus_bytes(key);
    bytes signature(size);
    ULONG length = static_cast<ULONG>(size);
    ULONG status = SAR_OK;
    if (k.sign_slot() == TRUE) {
      status = skf().RSASignData(k.container, info.data(), static_cast<ULONG>(info.size()),
                                 signature.data(), &length);
    } else {
      // The exchange pair has no signing command: PKCS#1 v1.5 type 1 padding here, then the
      // private key's raw operation on the token.
      bytes block(size, 0xFF);
      block[0] = 0x00;
      block[1] = 0x01;
      // The zero byte ends the 0xFF padding. With a 128-byte modulus and a 51-byte sha256
      // DigestInfo, it lands at index 76, after 74 padding bytes at 2 to 75, and the DigestInfo
      // fills 77 to 127.
      block[size - info.size() - 1] = 0x00;
      std::copy(info.begin(), info.end(), block.end() - static_cast<std::ptrdiff_t>(info.size()));
      status = skf().RSAPrivateOperation(k.container, k_selector_exchange, block.data(),
                                         static_cast<ULONG>(size), signature.data(), &length);
    }
    if (status != SAR_OK) return report_failure(k.options, container_what(k, "signing"), status);
    // A PKCS#1 signature is as long as the modulus, and verify refuses any other length, so a
    // differing answer is not written out.
    if (length != size)
      return fail(k.options, exit_failed, "ZQ5_BAD_ANSWER", "the signature has the wrong length");
    return write_key_output(k.options, k.request, signature, "signature");
  }

  int verify(const key_context& k) const override {
    bytes message;
    bytes signature;
    int exit = exit_ok;
    if (!read_key_input(k.options, k.request.signature, k_max_block, signature, exit) ||
        !read_key_input(k.options, k.request.input, k_max_message, message, exit)) {
      return exit;
    }
    RSAPUBLICKEYBLOB key{};
    bytes info;
    if (!public_key(k, key, exit)) return exit;
    // Checked before digest_info so that a signature of the wrong length, such as 256 bytes for an
    // RSA-1024 key, is turned away without hashing up to 64 MiB on the token.
    if (signature.size() != modulus_bytes(key)) {
      return fail(k.options, exit_usage, status_usage,
                  fmt::format("an RSA-{} signature has {} bytes, this one {}", key.BitLen,
                              modulus_bytes(key), signature.size()));
    }
    if (!digest_info(k, message, info, exit)) return exit;
    // Verification needs only the public key, so it runs on the device handle with the exported
    // blob and not on the container.
    const ULONG status =
        skf().RSAVerify(k.session.device(), &key, info.data(), static_cast<ULONG>(info.size()),
                        signature.data(), static_cast<ULONG>(signature.size()));
    if (status != SAR_OK) return report_failure(k.options, container_what(k, "verifying"), status);
    return report_good_signature(k);
  }

  int encrypt(const global_options& options, key_request& r, DEVHANDLE device,
              std::span<const std::uint8_t> public_der) const override {
    std::optional<RSAPUBLICKEYBLOB> key = from_spki(public_der);
    if (!key) {
      return fail(options, exit_usage, status_usage,
                  "the public key is not a 1024 or 2048-bit RSA key");
    }
    const std::size_t size = modulus_bytes(*key);
    bytes plain;
    int exit = exit_ok;
    // The limit is the longest plaintext one PKCS#1 v1.5 block can carry: 117 bytes for a 1024-bit
    // key, 245 for 2048. from_spki admits only 128 or 256-byte moduli, so the subtraction cannot
    // wrap.
    if (!read_key_input(options, r.input, size - k_pkcs1_overhead, plain, exit)) return exit;
    if (plain.empty())
      return fail(options, exit_usage, status_usage, "there is nothing to encrypt");
    bytes sealed(size);
    ULONG length = static_cast<ULONG>(size);
    const ULONG status = skf().ExtRSAEncrypt(
        device, &*key, plain.data(), static_cast<ULONG>(plain.size()), sealed.data(), &length);
    // Done before the status is looked at, so the plaintext is cleared on failure as well.
    memory::wipe(plain.data(), plain.size());
    if (status != SAR_OK) return report_failure(options, "encrypting to the RSA key", status);
    // Only ever shrinks: a reported length beyond the buffer cannot add bytes that were never
    // written.
    sealed.resize(std::min<std::size_t>(length, size));
    return write_key_output(options, r, sealed, "ciphertext");
  }

  int decrypt(const key_context& k) const override {
    bytes sealed;
    int exit = exit_ok;
    if (!read_key_input(k.options, k.request.input, k_max_block, sealed, exit)) return exit;
    if (sealed.empty())
      return fail(k.options, exit_usage, status_usage, "there is nothing to decrypt");
    // Sized for the largest modulus, because the key size is not asked for here; `length` tells
    // the token the room and comes back as the plaintext's length.
    bytes plain(k_max_block);
    ULONG length = static_cast<ULONG>(plain.size());
    const ULONG status = skf().RSADecrypt(k.container, selector_of(k), sealed.data(),
                                          static_cast<ULONG>(sealed.size()), plain.data(), &length);
    if (status != SAR_OK) {
      memory::wipe(plain.data(), plain.size());
      return report_failure(k.options, container_what(k, "decrypting"), status);
    }
    plain.resize(std::min<std::size_t>(length, plain.size()));
    // The result is kept so that the plaintext is cleared before returning, whether or not the
    // write succeeded.
    const int written = write_key_output(k.options, k.request, plain, "plaintext");
    memory::wipe(plain.data(), plain.size());
    return written;
  }
};

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const key_family& rsa_family() {
  static const rsa_keys family;
  return family;
}

// Every path that leaves after the blob exists wipes it first, because unique_ptr frees the memory
// without clearing it. A new early return needs the same wipe.
int import_rsa_key(const global_options& options, key_request& r) {
  bytes file;
  int exit = exit_ok;
  if (!read_key_input(options, r.input, k_max_key_file, file, exit)) return exit;
  std::optional<memory::wiped_bytes> der = private_key_der(file);
  // The file buffer holds the private key too, and is cleared whether or not it could be parsed.
  memory::wipe(file.data(), file.size());
  if (!der) {
    return fail(options, exit_usage, status_usage,
                "the input is no unencrypted RSA private key in PEM or DER (PKCS#1 or PKCS#8)");
  }
  // The conversion below calls the library before any session is opened, so the library has to be
  // available already at this point.
  if (!require_library(options)) return exit_failed;
  // The blob is made before the token is touched: a file that is no RSA key changes nothing.
  auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
  ULONG status =
      skf().X509Der2RSAPRIVATEKEYBLOB(der->data(), static_cast<ULONG>(der->size()), blob.get());
  if (status != SAR_OK) {
    memory::wipe(blob.get(), sizeof(RSAPRIVATEKEYBLOB));
    return fail(options, exit_usage, status_usage,
                "the input is no RSA private key of 1024 or 2048 bits");
  }
  // Taken now because the blob is wiped before the success report that prints it.
  const ULONG bits = blob->BitLen;
  const container_session s(options, r, token_access::changes);
  if (!s.ok()) {
    memory::wipe(blob.get(), sizeof(RSAPRIVATEKEYBLOB));
    return s.exit();
  }
  // Declared after the session it is built on, so it is destroyed first.
  const open_container c(options, s, r);
  if (c.handle() == nullptr) {
    memory::wipe(blob.get(), sizeof(RSAPRIVATEKEYBLOB));
    return c.exit();
  }
  // The plain form: no symmetric algorithm, no wrapped key, the whole blob.
  status = skf().ImportRSAKeyPair(c.handle(), 0, nullptr, 0, reinterpret_cast<BYTE*>(blob.get()),
                                  sizeof(RSAPRIVATEKEYBLOB));
  memory::wipe(blob.get(), sizeof(RSAPRIVATEKEYBLOB));
  if (status != SAR_OK) {
    return report_failure(
        options, fmt::format("importing the key pair into \"{}\" on {}", r.container, s.serial()),
        status);
  }
  if (options.json) {
    emit(result_object(true, "SAR_OK")
             .str("container", r.container)
             .str("type", fmt::format("rsa{}", bits))
             .str("slot", "exchange"));
  } else {
    success_line(options, fmt::format("RSA-{} key pair imported into the exchange slot of \"{}\"",
                                      bits, r.container));
  }
  return exit_ok;
}

}  // namespace zq5::cli

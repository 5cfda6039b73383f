// SPDX-License-Identifier: Apache-2.0
#include "core/rsa_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace zq5::vtoken {
namespace {

#include "core/rsa_key_pool_data.inc"

// Builds RSA keys of 1024 or 2048 bits from OpenSSL's generator, a fixed pool, a public wire form
// or a private blob, and turns them back into the byte layouts the token answers with. Both import
// paths gather their numbers in a parameter builder and finish in from_params. For a signature the
// caller first gets the bytes from rsa_signing_input and then passes them to rsa_run, which does
// the padding and the arithmetic. OpenSSL objects sit in owning pointers, and big numbers are
// wiped when freed.
struct bn_free {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
struct ctx_free {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_free>;

// Field offsets and sizes of the private blob.
struct blob_field {
  const char* name;
  std::size_t offset;
  std::size_t size;
};
// The fields follow each other without gaps: the modulus ends at 264, the private numbers start at
// 268 and the last field ends at 1036 + 128 = 1164, the blob size. Sizes suit a 2048-bit key; a
// 1024-bit modulus takes the last 128 bytes of its field, with zeros before it. The modulus must
// stay first, because rsa_from_blob takes numbers[0] for it.
constexpr std::array<blob_field, 8> k_fields = {{
    {OSSL_PKEY_PARAM_RSA_N, 8, 256},
    {OSSL_PKEY_PARAM_RSA_E, 264, 4},
    {OSSL_PKEY_PARAM_RSA_D, 268, 256},
    {OSSL_PKEY_PARAM_RSA_FACTOR1, 524, 128},
    {OSSL_PKEY_PARAM_RSA_FACTOR2, 652, 128},
    {OSSL_PKEY_PARAM_RSA_EXPONENT1, 780, 128},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, 908, 128},
    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1036, 128},
}};

// Reads BitLen of an incoming blob: 00 08 00 00 gives 2048.
std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads BitLen of the public wire form, where 2048 arrives as 00 00 08 00.
std::uint32_t get_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The selection tells OpenSSL whether to expect a public key or a full pair. The builder stays
// with the caller, and the numbers pushed into it must still be alive here, because it holds only
// references until OSSL_PARAM_BLD_to_param copies them. The parameter array is freed on success
// and on failure alike.
pkey_ptr from_params(const OSSL_PARAM_BLD* builder, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(const_cast<OSSL_PARAM_BLD*>(builder));
  if (params == nullptr) return nullptr;
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, selection, params) != 1)
    made = nullptr;
  OSSL_PARAM_free(params);
  return pkey_ptr(made);
}

// Expects a size that rsa_generate has already checked, as anything but 2048 selects the 1024-bit
// keys.
pkey_ptr pool_key(std::uint32_t bits) {
  // Handed out in turn, so that the slots of one container get different keys.
  static std::atomic<unsigned> next_small{0};
  static std::atomic<unsigned> next_large{0};
  const bool large = bits == 2048;
  // Each size has its own counter for the whole process, so the fifth request for a size gets the
  // first key again. The atomic increment gives concurrent callers successive turns.
  const unsigned index = (large ? next_large : next_small).fetch_add(1) % 4;
  const char* pem = large ? k_pool_2048[index] : k_pool_1024[index];
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, -1), &BIO_free);
  if (!bio) return nullptr;
  return pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Starting from null makes OpenSSL allocate the number, which the caller then owns. The result is
// null when the key lacks it, as a public key lacks its private exponent.
bn_ptr bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return nullptr;
  return bn_ptr(n);
}

// The DER prefixes of DigestInfo for each hash: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
constexpr std::array<std::uint8_t, 18> k_sm3_prefix = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08,
                                                       0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01,
                                                       0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<std::uint8_t, 15> k_sha1_prefix = {
    0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<std::uint8_t, 19> k_sha256_prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                          0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

bool rsa_bits_supported(std::uint32_t bits) {
  return bits == 1024 || bits == 2048;
}

pkey_ptr rsa_generate(std::uint32_t bits, bool from_pool) {
  if (!rsa_bits_supported(bits)) return nullptr;
  if (from_pool) return pool_key(bits);
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &made) != 1)
    return nullptr;
  return pkey_ptr(made);
}

pkey_ptr rsa_public_from_wire(std::span<const std::uint8_t> data, std::size_t* used) {
  if (data.size() < 4) return nullptr;
  const std::uint32_t bits = get_be32(data.data());
  // The size is checked first, so the length sum works only with 1024 or 2048: they need 136 or
  // 264 bytes. Longer input is accepted, and *used tells the caller where the rest begins.
  if (!rsa_bits_supported(bits) || data.size() < 4 + bits / 8 + 4) return nullptr;
  bn_ptr n(BN_bin2bn(data.data() + 4, static_cast<int>(bits / 8), nullptr));
  bn_ptr e(BN_bin2bn(data.data() + 4 + bits / 8, 4, nullptr));
  // A modulus with its top bit clear is shorter than announced and would make rsa_size disagree
  // with the wire length. The odd test also rules out an exponent of zero.
  if (!n || !e || BN_num_bits(n.get()) != static_cast<int>(bits) || !BN_is_odd(e.get()) ||
      BN_is_one(e.get()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                          &OSSL_PARAM_BLD_free);
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  pkey_ptr key = from_params(builder.get(), EVP_PKEY_PUBLIC_KEY);
  // Written only on success, so a caller must not rely on *used after nullptr.
  if (key && used != nullptr) *used = 4 + bits / 8 + 4;
  return key;
}

pkey_ptr rsa_from_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() != k_rsa_blob_size) return nullptr;
  const std::uint32_t bits = get_le32(&blob[4]);
  if (!rsa_bits_supported(bits)) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                          &OSSL_PARAM_BLD_free);
  if (!builder) return nullptr;
  // Keeps the numbers alive until from_params has copied them; on leaving the function each is
  // wiped and freed.
  std::vector<bn_ptr> numbers;
  for (const blob_field& field : k_fields) {
    bn_ptr n(BN_bin2bn(&blob[field.offset], static_cast<int>(field.size), nullptr));
    if (!n || BN_is_zero(n.get()) ||
        OSSL_PARAM_BLD_push_BN(builder.get(), field.name, n.get()) != 1)
      return nullptr;
    numbers.push_back(std::move(n));
  }
  // Catches a modulus put at the wrong end of its field: 128 bytes placed on the left, with zeros
  // after them, would count as 2048 bits in a blob that announces 1024.
  if (BN_num_bits(numbers[0].get()) != static_cast<int>(bits)) return nullptr;
  pkey_ptr key = from_params(builder.get(), EVP_PKEY_KEYPAIR);
  if (!key) return nullptr;
  // Numbers that do not belong together would sign with a key that matches no public key.
  ctx_ptr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return nullptr;
  return key;
}

bool rsa_to_blob_parts(EVP_PKEY* key, std::vector<std::uint8_t>& public_part,
                       std::vector<std::uint8_t>& private_part) {
  std::vector<std::uint8_t> blob(k_rsa_blob_size, 0);
  const int bits = EVP_PKEY_get_bits(key);
  // AlgID goes out low byte first but BitLen high byte first, unlike the blob rsa_from_blob reads.
  // Joining the two parts therefore does not give valid input for it: 2048 would be read back as
  // 524288 and refused.
  blob[0] = 0x00;
  blob[1] = 0x00;
  blob[2] = 0x01;  // SGD_RSA, low byte first
  blob[3] = 0x00;
  put_be32(&blob[4], static_cast<std::uint32_t>(bits));
  for (const blob_field& field : k_fields) {
    const bn_ptr n = bn_param(key, field.name);
    // Right-aligns the number and fills the front with zeros. It fails when a number needs more
    // room than its field, such as an exponent above four bytes, or when the key has no private
    // half. Both output vectors are then left untouched.
    if (!n || BN_bn2binpad(n.get(), &blob[field.offset], static_cast<int>(field.size)) < 0) {
      OPENSSL_cleanse(blob.data(), blob.size());
      return false;
    }
  }
  public_part.assign(blob.begin(), blob.begin() + k_rsa_blob_public_part);
  private_part.assign(blob.begin() + k_rsa_blob_public_part, blob.end());
  // The private numbers now live in private_part, so this working copy is wiped.
  OPENSSL_cleanse(blob.data(), blob.size());
  return true;
}

std::vector<std::uint8_t> rsa_public_answer(EVP_PKEY* key) {
  const std::size_t k = rsa_size(key);
  // 132 bytes for a 1024-bit key, 260 for a 2048-bit one. An exponent that does not fit in four
  // bytes makes the answer empty.
  std::vector<std::uint8_t> answer(k + 4, 0);
  const bn_ptr n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
  const bn_ptr e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e || BN_bn2binpad(n.get(), answer.data(), static_cast<int>(k)) < 0 ||
      BN_bn2binpad(e.get(), answer.data() + k, 4) < 0)
    return {};
  return answer;
}

std::size_t rsa_size(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  // Rounds up to whole bytes, and gives 0 when OpenSSL reports no size for the key.
  return bits > 0 ? static_cast<std::size_t>(bits + 7) / 8 : 0;
}

std::optional<std::vector<std::uint8_t>> rsa_signing_input(std::uint8_t hash_code,
                                                           std::span<const std::uint8_t> data) {
  // No length check here: data too long for the key is refused later by the padding in rsa_run,
  // which needs 11 bytes and so leaves 117 for a 1024-bit key.
  if (hash_code == k_hash_none) return std::vector<std::uint8_t>(data.begin(), data.end());
  const char* name = nullptr;
  std::span<const std::uint8_t> prefix;
  switch (hash_code) {
    case k_hash_sm3:
      name = "SM3";
      prefix = k_sm3_prefix;
      break;
    case k_hash_sha1:
      name = "SHA1";
      prefix = k_sha1_prefix;
      break;
    case k_hash_sha256:
      name = "SHA256";
      prefix = k_sha256_prefix;
      break;
    default:
      return std::nullopt;
  }
  // An OpenSSL setup that does not offer the hash gives a null md, which ends in nullopt just like
  // an unknown code.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr),
                                                     &EVP_MD_free);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!md || EVP_Digest(data.data(), data.size(), digest.data(), &length, md.get(), nullptr) != 1)
    return std::nullopt;
  // For SHA-256 this gives 19 prefix bytes and 32 digest bytes, 51 in all.
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), digest.begin(), digest.begin() + length);
  return out;
}

// Runs in three steps whose order OpenSSL requires: initialise the context for the operation, set
// the padding, then run it. No digest is set on the context, so sign pads its input exactly as
// given, and hashing has to happen before, in rsa_signing_input.
std::optional<std::vector<std::uint8_t>> rsa_run(EVP_PKEY* key, rsa_op op,
                                                 std::span<const std::uint8_t> in) {
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return std::nullopt;
  // Raw and padded forms share the same OpenSSL calls below; only the padding mode and the exact
  // length check tell them apart.
  const bool raw = op == rsa_op::raw_public || op == rsa_op::raw_private;
  int ready = 0;
  switch (op) {
    case rsa_op::sign:
      ready = EVP_PKEY_sign_init(ctx.get());
      break;
    case rsa_op::verify_recover:
      ready = EVP_PKEY_verify_recover_init(ctx.get());
      break;
    case rsa_op::encrypt:
    case rsa_op::raw_public:
      ready = EVP_PKEY_encrypt_init(ctx.get());
      break;
    case rsa_op::decrypt:
    case rsa_op::raw_private:
      ready = EVP_PKEY_decrypt_init(ctx.get());
      break;
  }
  if (ready != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING) != 1)
    return std::nullopt;
  // Raw operations take exactly one block; OpenSSL refuses a value not below the modulus.
  if (raw && in.size() != rsa_size(key)) return std::nullopt;
  // No result is longer than the modulus. length goes in as the capacity and comes back as the
  // real size, which is shorter after a padded decryption, hence the resize at the end.
  std::vector<std::uint8_t> out(rsa_size(key));
  std::size_t length = out.size();
  int done = 0;
  switch (op) {
    case rsa_op::sign:
      done = EVP_PKEY_sign(ctx.get(), out.data(), &length, in.data(), in.size());
      break;
    case rsa_op::verify_recover:
      done = EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, in.data(), in.size());
      break;
    case rsa_op::encrypt:
    case rsa_op::raw_public:
      done = EVP_PKEY_encrypt(ctx.get(), out.data(), &length, in.data(), in.size());
      break;
    case rsa_op::decrypt:
    case rsa_op::raw_private:
      done = EVP_PKEY_decrypt(ctx.get(), out.data(), &length, in.data(), in.size());
      break;
  }
  if (done != 1) {
    // A failed decryption may have left part of a plaintext in the buffer.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace zq5::vtoken

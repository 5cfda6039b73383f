// SPDX-License-Identifier: Apache-2.0
#include "core/digest_state.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace zq5::vtoken {
namespace {

// Runs incremental hashes over one reusable OpenSSL context and builds the SM2 identity digest on
// top of them. A one-byte code selects the algorithm; start() begins a hash, update() feeds it in
// pieces and finish() returns the result. The active flag enforces that order, so update() and
// finish() fail unless a start() has succeeded and the hash has not ended since.
// sm2_identity_digest() uses a digest_state of its own, which leaves a caller's running hash
// untouched.
const EVP_MD* hash_of(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return EVP_sm3();
    case 0x02:
      return EVP_sha1();
    case 0x03:
      return EVP_sha256();
    case 0x80:
      return EVP_sha512();
    case 0x81:
      return EVP_md5();
    case 0x82:
      return EVP_sha384();
    case 0x83:
      return EVP_sha224();
    default:
      return nullptr;
  }
}

struct bn_free {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
struct group_free {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

// Pads with leading zeros to exactly 32 bytes, so a small value keeps its width; a number needing
// more makes BN_bn2binpad return -1 and nothing is appended.
bool append_32(std::vector<std::uint8_t>& out, const BIGNUM* n) {
  std::uint8_t field[32];
  if (BN_bn2binpad(n, field, sizeof field) != 32) return false;
  out.insert(out.end(), field, field + 32);
  return true;
}

}  // namespace

bool known_hash_code(std::uint8_t code) {
  return hash_of(code) != nullptr;
}

void digest_state::ctx_free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

// A failed allocation leaves ctx_ null, which start() later reports as false.
digest_state::digest_state() : ctx_(EVP_MD_CTX_new()) {}
digest_state::~digest_state() = default;

bool digest_state::start(std::uint8_t code) {
  // Cleared first, so a failed start leaves no earlier hash active.
  active_ = false;
  const EVP_MD* md = hash_of(code);
  if (md == nullptr || !ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) return false;
  active_ = true;
  return true;
}

bool digest_state::update(std::span<const std::uint8_t> data) {
  if (!active_) return false;
  // An empty piece succeeds without handing OpenSSL a possibly null pointer.
  if (data.empty()) return true;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1) return true;
  active_ = false;
  return false;
}

std::optional<std::vector<std::uint8_t>> digest_state::finish() {
  if (!active_) return std::nullopt;
  active_ = false;
  std::vector<std::uint8_t> hash(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), hash.data(), &length) != 1) return std::nullopt;
  hash.resize(length);
  return hash;
}

std::optional<std::vector<std::uint8_t>> sm2_identity_digest(std::span<const std::uint8_t> id,
                                                             std::span<const std::uint8_t, 32> x,
                                                             std::span<const std::uint8_t, 32> y) {
  // The bit length must fit 16 bits: 8191 bytes give 65528, while 8192 would give 65536 and wrap
  // to 0.
  if (id.size() > 0xFFFF / 8) return std::nullopt;
  const std::unique_ptr<EC_GROUP, group_free> group(EC_GROUP_new_by_curve_name(NID_sm2));
  const bn_ptr p(BN_new());
  const bn_ptr a(BN_new());
  const bn_ptr b(BN_new());
  const bn_ptr gx(BN_new());
  const bn_ptr gy(BN_new());
  if (!group || !p || !a || !b || !gx || !gy ||
      EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(),
                                      gy.get(), nullptr) != 1)
    return std::nullopt;
  // A 16-byte ID gives 128 bits, written as 00 80.
  const auto entl = static_cast<std::uint16_t>(id.size() * 8);
  std::vector<std::uint8_t> input{static_cast<std::uint8_t>(entl >> 8),
                                  static_cast<std::uint8_t>(entl)};
  input.insert(input.end(), id.begin(), id.end());
  if (!append_32(input, a.get()) || !append_32(input, b.get()) || !append_32(input, gx.get()) ||
      !append_32(input, gy.get()))
    return std::nullopt;
  input.insert(input.end(), x.begin(), x.end());
  input.insert(input.end(), y.begin(), y.end());
  digest_state z;
  if (!z.start(0x01) || !z.update(input)) return std::nullopt;
  return z.finish();
}

}  // namespace zq5::vtoken

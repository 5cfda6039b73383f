// SPDX-License-Identifier: Apache-2.0
// DER RSA private key to RSAPRIVATEKEYBLOB through mbed TLS's key parser and big numbers.
#include "crypto/der_key.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstring>

namespace zq5::crypto {
namespace {

class pk_context {
 public:
  pk_context() { mbedtls_pk_init(&ctx_); }
  ~pk_context() { mbedtls_pk_free(&ctx_); }
  pk_context(const pk_context&) = delete;
  pk_context& operator=(const pk_context&) = delete;
  mbedtls_pk_context* get() { return &ctx_; }

 private:
  mbedtls_pk_context ctx_{};
};

class mpi {
 public:
  mpi() { mbedtls_mpi_init(&value_); }
  ~mpi() { mbedtls_mpi_free(&value_); }  // mbed TLS wipes the limbs before freeing them
  mpi(const mpi&) = delete;
  mpi& operator=(const mpi&) = delete;
  mbedtls_mpi* get() { return &value_; }

 private:
  mbedtls_mpi value_{};
};

// The blob under construction; wiped on every path since it holds the private key.
class scratch_blob {
 public:
  scratch_blob() { std::memset(&blob_, 0, sizeof(blob_)); }
  ~scratch_blob() { mbedtls_platform_zeroize(&blob_, sizeof(blob_)); }
  scratch_blob(const scratch_blob&) = delete;
  scratch_blob& operator=(const scratch_blob&) = delete;
  RSAPRIVATEKEYBLOB& get() { return blob_; }

 private:
  RSAPRIVATEKEYBLOB blob_{};
};

// Writes the number right-aligned over the whole field; false when it does not fit.
template <std::size_t N>
bool write_field(mpi& number, std::uint8_t (&field)[N]) {
  return mbedtls_mpi_write_binary(number.get(), field, N) == 0;
}

}  // namespace

int der_to_rsa_private_blob(const std::uint8_t* der, std::size_t der_length,
                            RSAPRIVATEKEYBLOB* blob) {
  // Both accepted forms are a DER SEQUENCE. Checking this first keeps mbed TLS from taking
  // NUL-terminated PEM text, which its parser would otherwise decode.
  if (der == nullptr || blob == nullptr || der_length < 2 || der[0] != 0x30) return 1;

  pk_context pk;
  if (mbedtls_pk_parse_key(pk.get(), der, der_length, nullptr, 0) != 0) return 1;
  if (mbedtls_pk_get_type(pk.get()) != MBEDTLS_PK_RSA) return 1;
  const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk.get());
  // A DER whose structure survived a corruption still holds numbers that disagree.
  if (mbedtls_rsa_check_privkey(rsa) != 0) return 1;

  mpi n, p, q, d, e, dp, dq, qp;
  if (mbedtls_rsa_export(rsa, n.get(), p.get(), q.get(), d.get(), e.get()) != 0 ||
      mbedtls_rsa_export_crt(rsa, dp.get(), dq.get(), qp.get()) != 0) {
    return 1;
  }
  const std::size_t bits = mbedtls_mpi_bitlen(n.get());
  if (bits == 0 || bits > rsa_blob_max_bits) return 1;

  scratch_blob scratch;
  RSAPRIVATEKEYBLOB& out = scratch.get();
  out.AlgID = SGD_RSA;
  out.BitLen = static_cast<ULONG>(bits);
  if (!write_field(n, out.Modulus) || !write_field(e, out.PublicExponent) ||
      !write_field(d, out.PrivateExponent) || !write_field(p, out.Prime1) ||
      !write_field(q, out.Prime2) || !write_field(dp, out.Prime1Exponent) ||
      !write_field(dq, out.Prime2Exponent) || !write_field(qp, out.Coefficient)) {
    return 1;
  }
  std::memcpy(blob, &out, sizeof(out));
  return 0;
}

}  // namespace zq5::crypto

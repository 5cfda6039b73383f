// SPDX-License-Identifier: Apache-2.0
#include "crypto/der_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zq5::crypto {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Keys made by the OpenSSL command line: the conversion is checked against what OpenSSL itself
// reads from the same DER.
struct key_spec {
  // Stem of the file names: make_rsa writes name.pem, name.p1.der and name.p8.der.
  const char* name;
  unsigned bits;
  // Decimal text, because it goes unchanged into the openssl command line.
  const char* exponent;
};
constexpr key_spec accepted_keys[] = {
    {"rsa1024_e65537", 1024, "65537"},
    {"rsa2048_e65537", 2048, "65537"},
    {"rsa1024_e3", 1024, "3"},
    {"rsa2048_e17", 2048, "17"},
    {"rsa1024_e16777259", 1024, "16777259"},  // a 25-bit exponent
    {"rsa1000_e65537", 1000, "65537"},        // not a multiple of 16: primes of 500 bits
    {"rsa1028_e65537", 1028, "65537"},        // not even a multiple of 8
    {"rsa1544_e3", 1544, "3"},
};
// OpenSSL generates these like the others, so the refusal has to come from the conversion itself.
constexpr key_spec refused_keys[] = {
    {"rsa2056_e65537", 2056, "65537"},        // modulus above the blob's 2048 bits
    {"rsa1024_e2p32p1", 1024, "4294967297"},  // exponent wider than its 4-byte field
};

// A file that cannot be opened gives an empty vector rather than an error, which is what the
// empty() checks in the tests catch.
bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the key files once for the whole suite by running the OpenSSL command line in a fresh
// temporary directory, and removes them after the last test. The tests only read them, through
// file().
class crypto_der_key : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array; afterwards
    // it holds the name of the new directory.
    char pattern[] = "/tmp/zq5_der_key_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    for (const auto& k : accepted_keys) make_rsa(k);
    for (const auto& k : refused_keys) make_rsa(k);
    // A valid key of the wrong type, saved in both of its DER forms, to show that well-formed DER
    // is not enough to be accepted.
    const fs::path ec = dir_ / "ec.pem";
    run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec.string());
    run("pkcs8 -topk8 -nocrypt -in " + ec.string() + " -outform DER -out " +
        (dir_ / "ec.p8.der").string());
    run("ec -in " + ec.string() + " -outform DER -out " + (dir_ / "ec.sec1.der").string());
    // This PEM was written by the first make_rsa loop, so the encrypted copy can only be made
    // after it.
    const fs::path rsa = dir_ / "rsa1024_e65537.pem";
    run("pkcs8 -topk8 -v2 aes-128-cbc -passout pass:secret -in " + rsa.string() +
        " -outform DER -out " + (dir_ / "rsa1024.enc.p8.der").string());
  }

  static void TearDownTestSuite() {
    // The overload with an error_code reports a failed removal there instead of throwing out of
    // the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The command's own output is discarded, so a failure prints the command line instead. A fatal
  // assertion leaves only this function, not its caller, so the commands after a failed one still
  // run.
  static void run(const std::string& args) {
    const std::string command = std::string(ZQ5_OPENSSL_CLI) + " " + args + " >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
  }

  // Writes one key in three forms. Both DER files are converted from the same PEM, so they hold
  // the same numbers and must later give identical blobs.
  static void make_rsa(const key_spec& k) {
    const fs::path pem = dir_ / (std::string(k.name) + ".pem");
    run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(k.bits) +
        " -pkeyopt rsa_keygen_pubexp:" + k.exponent + " -out " + pem.string());
    // Without -traditional the rsa command may write PKCS#8 here, and the PKCS#1 path would go
    // untested.
    run("rsa -in " + pem.string() + " -traditional -outform DER -out " +
        (dir_ / (std::string(k.name) + ".p1.der")).string());
    run("pkcs8 -topk8 -nocrypt -in " + pem.string() + " -outform DER -out " +
        (dir_ / (std::string(k.name) + ".p8.der")).string());
  }

  static bytes file(const std::string& name) { return read_file(dir_ / name); }

  // Static because the suite set-up is static and runs once, while each test gets a fixture object
  // of its own.
  static inline fs::path dir_;
};

struct pkey_deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

// Accepts both the PKCS#1 and the PKCS#8 form and gives a null pointer if the DER cannot be read.
// The d2i call moves the pointer it is given, hence the local p.
pkey_ptr openssl_read(const bytes& der) {
  const unsigned char* p = der.data();
  return pkey_ptr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// A number of the key as OpenSSL reads it, right-aligned in width bytes.
bytes openssl_field(EVP_PKEY* pkey, const char* name, std::size_t width) {
  // Has to start as null: EVP_PKEY_get_bn_param then allocates the number, and this function must
  // free it.
  BIGNUM* bn = nullptr;
  bytes out(width);
  // BN_bn2binpad pads with zeros on the left and fails if the number needs more than width bytes,
  // so a field that is too narrow is reported and not cut.
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 ||
      BN_bn2binpad(bn, out.data(), static_cast<int>(width)) != static_cast<int>(width)) {
    // ADD_FAILURE records the failure and carries on, so bn is still freed below.
    ADD_FAILURE() << "OpenSSL cannot give " << name << " in " << width << " bytes";
  }
  BN_clear_free(bn);
  return out;
}

// Taking the array by reference keeps its size N, so a comparison covers the whole field including
// leading zeros.
template <std::size_t N>
bytes field(const std::uint8_t (&f)[N]) {
  return bytes(f, f + N);
}

// A known fill tells written bytes from untouched ones: after a success none of it may be left
// over, after a refusal all of it must be.
RSAPRIVATEKEYBLOB filled_blob(std::uint8_t fill) {
  RSAPRIVATEKEYBLOB blob;
  std::memset(&blob, fill, sizeof(blob));
  return blob;
}

TEST_F(crypto_der_key, pkcs1_and_pkcs8_keys_fill_every_field_as_openssl_reads_them) {
  for (const auto& k : accepted_keys) {
    SCOPED_TRACE(k.name);
    const bytes p1 = file(std::string(k.name) + ".p1.der");
    const bytes p8 = file(std::string(k.name) + ".p8.der");
    ASSERT_FALSE(p1.empty());
    ASSERT_FALSE(p8.empty());
    // Makes sure that the two files really are different encodings, since equal ones would make
    // the blob comparison below meaningless.
    ASSERT_NE(p1, p8);
    const pkey_ptr pkey = openssl_read(p1);
    ASSERT_TRUE(pkey);

    // The two fills differ, so any byte that the conversion leaves unwritten makes the memcmp
    // below fail.
    RSAPRIVATEKEYBLOB from_p1 = filled_blob(0xAA);
    RSAPRIVATEKEYBLOB from_p8 = filled_blob(0x55);
    ASSERT_EQ(0, der_to_rsa_private_blob(p1.data(), p1.size(), &from_p1));
    ASSERT_EQ(0, der_to_rsa_private_blob(p8.data(), p8.size(), &from_p8));
    EXPECT_EQ(0, std::memcmp(&from_p1, &from_p8, sizeof(RSAPRIVATEKEYBLOB)));

    const RSAPRIVATEKEYBLOB& b = from_p1;
    EXPECT_EQ(b.AlgID, 0x00010000u);
    // The length is the exact bit count and is not rounded up: the 1028-bit key must say 1028.
    EXPECT_EQ(b.BitLen, k.bits);
    EXPECT_EQ(b.BitLen, static_cast<ULONG>(EVP_PKEY_get_bits(pkey.get())));
    // The expected fields carry the leading zeros too: nothing of the 0xAA fill may remain.
    EXPECT_EQ(field(b.Modulus), openssl_field(pkey.get(), OSSL_PKEY_PARAM_RSA_N, 256));
    EXPECT_EQ(field(b.PublicExponent), openssl_field(pkey.get(), OSSL_PKEY_PARAM_RSA_E, 4));
    EXPECT_EQ(field(b.PrivateExponent), openssl_field(pkey.get(), OSSL_PKEY_PARAM_RSA_D, 256));
    EXPECT_EQ(field(b.Prime1), openssl_field(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 128));
    EXPECT_EQ(field(b.Prime2), openssl_field(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 128));
    EXPECT_EQ(field(b.Prime1Exponent),
              openssl_field(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 128));
    EXPECT_EQ(field(b.Prime2Exponent),
              openssl_field(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, 128));
    EXPECT_EQ(field(b.Coefficient),
              openssl_field(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128));
  }
}

// Checks positions on the raw bytes, without OpenSSL's reading. Numbers are big-endian and
// right-aligned, so a 1024-bit modulus takes bytes 128 to 255 of its 256-byte field, and its
// 512-bit primes take bytes 64 to 127 of 128.
TEST_F(crypto_der_key, field_placement_of_1024_and_2048_bit_keys) {
  const bytes der2048 = file("rsa2048_e65537.p1.der");
  RSAPRIVATEKEYBLOB b = filled_blob(0xAA);
  ASSERT_EQ(0, der_to_rsa_private_blob(der2048.data(), der2048.size(), &b));
  EXPECT_GE(b.Modulus[0], 0x80);  // the modulus fills all 256 bytes
  EXPECT_NE(b.Prime1[0], 0);      // each prime its 128 bytes
  EXPECT_NE(b.Prime2[0], 0);
  EXPECT_EQ(field(b.PublicExponent), (bytes{0x00, 0x01, 0x00, 0x01}));

  const bytes der1024 = file("rsa1024_e3.p1.der");
  b = filled_blob(0xAA);
  ASSERT_EQ(0, der_to_rsa_private_blob(der1024.data(), der1024.size(), &b));
  EXPECT_EQ(bytes(b.Modulus, b.Modulus + 128), bytes(128, 0));
  // The top bit of a 1024-bit number is set, so its first byte is at least 0x80 and comes straight
  // after the zeros.
  EXPECT_GE(b.Modulus[128], 0x80);
  EXPECT_EQ(bytes(b.Prime1, b.Prime1 + 64), bytes(64, 0));
  EXPECT_GE(b.Prime1[64], 0x80);
  EXPECT_EQ(field(b.PublicExponent), (bytes{0x00, 0x00, 0x00, 0x03}));
}

// Each refusal must return 1 and keep the caller's blob as it was, so the conversion may write its
// output only once the whole key has been accepted.
TEST_F(crypto_der_key, refused_inputs_leave_the_blob_untouched) {
  const bytes pem = file("rsa1024_e65537.pem");
  bytes pem_with_nul = pem;
  pem_with_nul.push_back(0);  // mbed TLS decodes NUL-terminated PEM unless stopped first
  struct refused_case {
    const char* what;
    bytes input;
  };
  const refused_case cases[] = {
      {"PEM text", pem},
      {"PEM text with terminator", pem_with_nul},
      {"encrypted PKCS#8", file("rsa1024.enc.p8.der")},
      {"EC key, PKCS#8", file("ec.p8.der")},
      {"EC key, SEC1", file("ec.sec1.der")},
      {"2056-bit key, PKCS#1", file("rsa2056_e65537.p1.der")},
      {"2056-bit key, PKCS#8", file("rsa2056_e65537.p8.der")},
      {"33-bit exponent, PKCS#1", file("rsa1024_e2p32p1.p1.der")},
      {"33-bit exponent, PKCS#8", file("rsa1024_e2p32p1.p8.der")},
      {"empty sequence", {0x30, 0x00}},
      {"one byte", {0x30}},
      {"garbage", {0x01, 0x02, 0x03, 0x04, 0x05}},
  };
  for (const auto& c : cases) {
    // An empty input would be refused too, and would hide a key file that was never made.
    ASSERT_FALSE(c.input.empty()) << c.what;
    RSAPRIVATEKEYBLOB b = filled_blob(0xAA);
    EXPECT_EQ(1, der_to_rsa_private_blob(c.input.data(), c.input.size(), &b)) << c.what;
    // Views the whole struct as one byte array, so a change in any field is noticed.
    EXPECT_EQ(field(reinterpret_cast<const std::uint8_t(&)[sizeof(b)]>(b)), bytes(sizeof(b), 0xAA))
        << c.what;
  }
  // Each bad argument is paired with otherwise usable ones: the null input has a nonzero length,
  // and the zero length has a real pointer.
  RSAPRIVATEKEYBLOB b = filled_blob(0xAA);
  EXPECT_EQ(1, der_to_rsa_private_blob(nullptr, 100, &b));
  EXPECT_EQ(1, der_to_rsa_private_blob(pem.data(), 0, &b));
  // The key is valid here, so only the null output can cause the refusal.
  const bytes der = file("rsa1024_e65537.p1.der");
  EXPECT_EQ(1, der_to_rsa_private_blob(der.data(), der.size(), nullptr));
}

// Tries every length from 0 to one byte short of the full key, so the cut falls inside each header
// and each number once.
TEST_F(crypto_der_key, every_truncation_is_refused) {
  for (const char* name : {"rsa1024_e65537.p1.der", "rsa1024_e65537.p8.der"}) {
    const bytes der = file(name);
    for (std::size_t n = 0; n < der.size(); ++n) {
      const bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
      RSAPRIVATEKEYBLOB b = filled_blob(0xAA);
      ASSERT_EQ(1, der_to_rsa_private_blob(cut.data(), cut.size(), &b)) << name << " cut at " << n;
      // AlgID serves as the sample here: if it still holds the fill, the refusal came before the
      // blob's header was written.
      ASSERT_EQ(b.AlgID, 0xAAAAAAAAu);
    }
  }
}

// Flipping one bit anywhere either breaks the structure or makes the numbers disagree.
TEST_F(crypto_der_key, every_single_bit_corruption_is_refused) {
  for (const char* name : {"rsa1024_e65537.p1.der", "rsa1024_e65537.p8.der"}) {
    const bytes der = file(name);
    for (std::size_t i = 0; i < der.size(); ++i) {
      // Tries the lowest and the highest bit of each byte, which keeps it to two conversions per
      // byte.
      for (std::uint8_t bit : {0x01, 0x80}) {
        // Starts again from the intact key, so exactly one bit differs each time.
        bytes bad = der;
        bad[i] ^= bit;
        RSAPRIVATEKEYBLOB b = filled_blob(0xAA);
        ASSERT_EQ(1, der_to_rsa_private_blob(bad.data(), bad.size(), &b))
            << name << " byte " << i << " bit " << int{bit};
        ASSERT_EQ(b.AlgID, 0xAAAAAAAAu);
      }
    }
  }
}

struct bn_deleter {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;

// A valid RSA key of at most 2048 bits whose larger prime is wider than the blob's 1024-bit prime
// fields: OpenSSL never generates one, so it is assembled from two primes of unequal size.
bytes unbalanced_key_der(int p_bits, int q_bits) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  bn_ptr p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new()), dp(BN_new()),
      dq(BN_new()), qinv(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
  BN_set_word(e.get(), 65537);
  // Draws new primes until 65537 has an inverse modulo phi = (p - 1)(q - 1); without one there is
  // no private exponent d. If prime generation fails, the empty result trips the caller's
  // ASSERT_FALSE.
  for (;;) {
    if (BN_generate_prime_ex(p.get(), p_bits, 0, nullptr, nullptr, nullptr) != 1 ||
        BN_generate_prime_ex(q.get(), q_bits, 0, nullptr, nullptr, nullptr) != 1) {
      return {};
    }
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    if (BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) != nullptr) break;
  }
  BN_mul(n.get(), p.get(), q.get(), ctx.get());
  // The values for the Chinese remainder theorem: d mod (p - 1), d mod (q - 1) and the inverse of
  // q modulo p. They have to agree with p, q and d, or the key could be refused for the wrong
  // reason.
  BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
  BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  // The builder only refers to the pushed numbers until this call, so they all have to be alive up
  // to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build.get());
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* raw_key = nullptr;
  bytes der;
  if (EVP_PKEY_fromdata_init(from) == 1 &&
      EVP_PKEY_fromdata(from, &raw_key, EVP_PKEY_KEYPAIR, params) == 1) {
    // Takes ownership at once, so the key is freed when this block ends.
    const pkey_ptr key(raw_key);
    unsigned char* out = nullptr;
    // With out null, i2d_PrivateKey allocates the buffer itself, hence the OPENSSL_free below. A
    // length of zero or less leaves der empty.
    const int length = i2d_PrivateKey(key.get(), &out);
    if (length > 0) der.assign(out, out + length);
    OPENSSL_free(out);
  }
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  return der;
}

TEST(crypto_der_key_unbalanced, a_prime_wider_than_its_field_is_refused_not_cut) {
  struct prime_case {
    int p_bits;
    int q_bits;
    int result;
  };
  // 1100 + 940 = 2040 bits keeps the modulus within 2048, so only the prime is too wide; both
  // orders are tried because either prime may be the wide one. The last row, 1024 + 1016, has the
  // same total with primes that fit, which shows that keys built this way can be accepted.
  for (const auto c : {prime_case{1100, 940, 1}, {940, 1100, 1}, {1024, 1016, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.p_bits << " x " << c.q_bits);
    const bytes der = unbalanced_key_der(c.p_bits, c.q_bits);
    ASSERT_FALSE(der.empty());
    RSAPRIVATEKEYBLOB b = filled_blob(0xAA);
    EXPECT_EQ(c.result, der_to_rsa_private_blob(der.data(), der.size(), &b));
    if (c.result != 0) {
      EXPECT_EQ(b.AlgID, 0xAAAAAAAAu);
    } else {
      // Generated primes have their two top bits set, so the product has the full 1024 + 1016 =
      // 2040 bits and not one fewer.
      EXPECT_EQ(b.BitLen, static_cast<ULONG>(c.p_bits + c.q_bits));
    }
  }
}

}  // namespace
}  // namespace zq5::crypto

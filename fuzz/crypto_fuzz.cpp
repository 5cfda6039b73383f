// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a DER private key and as every token answer that a blob is read from.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "crypto/der_key.h"
#include "skf/blob_formats.h"

namespace {

using zq5::skf::blob_ok;
using zq5::skf::blob_over_limit;

// Runs each input through the DER key parser and the readers of token answers, and traps when a
// result breaks its contract. Output blobs start out filled with a known byte, so a rejected input
// can be shown to have left many of them unmodified. Several accepted answers are converted back
// to wire form and compared with the input, which catches fields that were misread. The remaining
// readers are called with their results unchecked, so only a crash or a sanitizer report can
// expose them.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

template <typename T>
T filled() {
  T value;
  std::memset(&value, 0xA5, sizeof(value));
  return value;
}

// Compares the whole object, padding included, with the pattern from filled(). A stray write goes
// unnoticed only if it stores 0xA5 itself.
template <typename T>
bool untouched(const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  for (std::size_t i = 0; i < sizeof(value); ++i) {
    if (p[i] != 0xA5) return false;
  }
  return true;
}

void fuzz_der(const std::uint8_t* data, std::size_t size) {
  auto blob = filled<RSAPRIVATEKEYBLOB>();
  const int result = zq5::crypto::der_to_rsa_private_blob(data, size, &blob);
  check(result == 0 || result == 1);
  if (result != 0) {
    check(untouched(blob));
    return;
  }
  check(blob.AlgID == SGD_RSA && blob.BitLen > 0 && blob.BitLen <= 2048);
  // The modulus sits right-aligned behind zeros and is exactly BitLen bits long.
  std::size_t first = 0;
  while (first < sizeof(blob.Modulus) && blob.Modulus[first] == 0) ++first;
  // Rules out an all-zero modulus, for which the next lines would index past the array and shift
  // forever.
  check(first < sizeof(blob.Modulus));
  std::size_t bits = (sizeof(blob.Modulus) - first) * 8;
  // Takes one bit off for each leading zero of the top byte: with 128 bytes left and a top byte of
  // 0x40, 1024 becomes 1023.
  for (std::uint8_t top = blob.Modulus[first]; (top & 0x80) == 0; top <<= 1) --bits;
  check(bits == blob.BitLen);
}

void fuzz_cipher(std::span<const std::uint8_t> answer, std::size_t limit) {
  // The ciphertext runs on behind the fixed struct, so the allocation adds limit bytes. Being on
  // the heap, it lets a sanitizer see a write beyond that room.
  std::vector<std::uint8_t> storage(sizeof(ECCCIPHERBLOB) + limit, 0xA5);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(storage.data());
  const int result = zq5::skf::ecc_cipher_from_wire(answer, blob, limit);
  // An over-limit result must still store the announced length, so the caller can tell that it
  // exceeds limit.
  if (result == blob_over_limit) check(blob->CipherLen > limit);
  if (result != blob_ok) return;
  // What was read writes back to the same bytes, apart from the unchecked 5-byte head.
  std::vector<std::uint8_t> wire;
  check(zq5::skf::ecc_cipher_to_wire(*blob, wire, limit) == blob_ok);
  // Has to come before the comparison, which would otherwise read past the end of answer.
  check(wire.size() <= answer.size());
  check(std::memcmp(wire.data() + 5, answer.data() + 5, wire.size() - 5) == 0);
}

void fuzz_readers(std::span<const std::uint8_t> answer) {
  auto rsa = filled<RSAPUBLICKEYBLOB>();
  if (zq5::skf::rsa_public_from_wire(answer, rsa) == blob_ok) {
    std::vector<std::uint8_t> wire;
    check(zq5::skf::rsa_public_to_wire(rsa, true, wire) == blob_ok);
    // The size test short-circuits, so memcmp never reads beyond the answer. Bytes after the
    // encoded key are tolerated.
    check(wire.size() <= answer.size() &&
          std::memcmp(wire.data(), answer.data(), wire.size()) == 0);
  } else {
    check(untouched(rsa));
  }
  // The same answer is tried against both key sizes, and each refusal must leave its blob as it
  // was.
  for (std::uint32_t bits : {1024u, 2048u}) {
    auto generated = filled<RSAPUBLICKEYBLOB>();
    if (zq5::skf::rsa_keygen_from_wire(answer, bits, generated) != blob_ok) {
      check(untouched(generated));
    }
  }
  auto ecc = filled<ECCPUBLICKEYBLOB>();
  if (zq5::skf::ecc_public_from_wire(answer, ecc) == blob_ok) {
    const auto wire = zq5::skf::ecc_public_to_wire(ecc);
    // The first 4 bytes are left out of the comparison; the 64 bytes after them must survive the
    // round trip.
    check(std::memcmp(wire.data() + 4, answer.data() + 4, 64) == 0);
  }
  auto generated_ecc = filled<ECCPUBLICKEYBLOB>();
  zq5::skf::ecc_keygen_from_wire(answer, generated_ecc);
  auto signature = filled<ECCSIGNATUREBLOB>();
  if (zq5::skf::ecc_signature_from_wire(answer, signature) == blob_ok) {
    const auto wire = zq5::skf::ecc_signature_to_wire(signature);
    // The written signature has no 4-byte head while the answer does, hence the offset on one side
    // only.
    check(std::memcmp(wire.data(), answer.data() + 4, wire.size()) == 0);
  }
  // With two limits, one answer can be refused as too long at 64 and still be accepted at 1024.
  fuzz_cipher(answer, 64);
  fuzz_cipher(answer, 1024);
  auto ext_private = filled<ECCPRIVATEKEYBLOB>();
  zq5::skf::ecc_ext_private_from_wire(answer, ext_private);
  auto ext_public = filled<ECCPUBLICKEYBLOB>();
  zq5::skf::ecc_ext_public_from_wire(answer, ext_public);
  // The two external RSA answers: the input split at every length the first byte chooses.
  const std::size_t split = answer.empty() ? 0 : (answer[0] * 8u) % (answer.size() + 1);
  auto ext_rsa = filled<RSAPRIVATEKEYBLOB>();
  if (zq5::skf::rsa_ext_key_pair_from_wire(answer.first(split), answer.subspan(split), ext_rsa) !=
      blob_ok) {
    check(untouched(ext_rsa));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_der(data, size);
  fuzz_readers(std::span<const std::uint8_t>(data, size));
  return 0;
}

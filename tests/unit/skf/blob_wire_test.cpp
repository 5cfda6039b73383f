// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "skf/blob_formats.h"

namespace zq5::skf {
namespace {

using bytes = std::vector<std::uint8_t>;

// Sets every byte of the object, so T has to be trivially copyable. A fill of 0xEE makes bytes
// that a reader left alone, or that a writer should not have sent, show up in comparisons.
template <typename T>
T filled(std::uint8_t fill) {
  T value;
  std::memset(&value, fill, sizeof(value));
  return value;
}

// Copies the object as it lies in memory, so integers come out in host byte order and any padding
// would be included.
template <typename T>
bytes raw(const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  return bytes(p, p + sizeof(value));
}

// Neighbouring bytes differ, so a shifted or swapped copy shows. The values wrap after 0xFF:
// counting(256, 7) runs from 7 to 255 and then from 0 to 6.
bytes counting(std::size_t n, std::uint8_t start) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Lets an expected message be written field by field, with literal bytes in braces next to
// generated runs.
bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// N is deduced from the array, which must hold at least 32 bytes. For a 64-byte coordinate this
// returns bytes 32 to 63, where the value sits right-aligned.
template <std::size_t N>
bytes tail32(const std::uint8_t (&field)[N]) {
  return bytes(field + N - 32, field + N);
}

// An ECCCIPHERBLOB with room for its ciphertext, as GM/T 0016 callers allocate it.
class cipher_blob {
 public:
  // The room is added to the full struct size, so at least that many bytes follow the start of
  // Cipher.
  explicit cipher_blob(std::size_t room, std::uint8_t fill = 0)
      : storage_(sizeof(ECCCIPHERBLOB) + room, fill) {}
  // Points into storage_, which is never resized, so the pointer holds for as long as this object
  // lives.
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(storage_.data()); }
  // Computed from the start of the buffer so that writes can run on past the end of the struct
  // into the added room.
  std::uint8_t* cipher() { return storage_.data() + offsetof(ECCCIPHERBLOB, Cipher); }
  const bytes& storage() const { return storage_; }

 private:
  bytes storage_;
};

ECCPUBLICKEYBLOB sample_ecc_public() {
  auto blob = filled<ECCPUBLICKEYBLOB>(0xEE);  // the leading 32 bytes are never sent
  blob.BitLen = 256;
  // X becomes 0x10 to 0x2F and Y 0x50 to 0x6F. The two ranges do not overlap, so swapped
  // coordinates are noticed.
  std::memcpy(blob.XCoordinate + 32, counting(32, 0x10).data(), 32);
  std::memcpy(blob.YCoordinate + 32, counting(32, 0x50).data(), 32);
  return blob;
}

// ---- writers ----

TEST(blob_wire, rsa_public_1024_bit_key) {
  auto blob = filled<RSAPUBLICKEYBLOB>(0xEE);
  blob.AlgID = SGD_RSA;
  blob.BitLen = 1024;
  const bytes modulus = counting(128, 1);
  // A 1024-bit modulus fills the last 128 of the field's 256 bytes; the 0xEE in front must not
  // reach the output.
  std::memcpy(blob.Modulus + 128, modulus.data(), 128);
  const std::uint8_t e[4] = {0x00, 0x01, 0x00, 0x01};
  std::memcpy(blob.PublicExponent, e, 4);
  // For 1024 bits the flag makes no difference: BitLen is sent big-endian either way. The rules
  // for other lengths are in the next test.
  for (bool flag : {false, true}) {
    bytes out{0xAB};  // appended behind what is already there
    ASSERT_EQ(blob_ok, rsa_public_to_wire(blob, flag, out));
    // One byte already present, 4 for BitLen, 128 for the modulus and 4 for the exponent give 137.
    ASSERT_EQ(out.size(), 137u);
    EXPECT_EQ(out, concat({{0xAB, 0x00, 0x00, 0x04, 0x00}, modulus, {0x00, 0x01, 0x00, 0x01}}));
    // Offset 136 in the blob is 4 bytes of AlgID, 4 of BitLen and the 128 unused modulus bytes.
    // Offset 5 in the output skips the existing byte and BitLen.
    EXPECT_EQ(0,
              std::memcmp(out.data() + 5, reinterpret_cast<const std::uint8_t*>(&blob) + 136, 128));
  }
}

TEST(blob_wire, rsa_public_bit_length_rules) {
  struct rsa_case {
    std::uint32_t bits;
    bool always_convert;
    int result;
    bytes header;               // the BitLen field as sent
    std::size_t modulus_bytes;  // taken from the end of the Modulus field
  };
  // 1024 and 2048 are converted whatever the flag says. For other lengths a clear flag keeps host
  // order, little-endian in these rows, and rounds the byte count down, while a set flag converts
  // and rounds up. So 1028 bits gives 128 or 129 bytes, and 2049 gives 256, which fits, or 257,
  // which is refused. 0xFFFFFFFF must be refused rather than wrap to a small count when rounded
  // up.
  const rsa_case cases[] = {
      {2048, false, blob_ok, {0x00, 0x00, 0x08, 0x00}, 256},
      {2048, true, blob_ok, {0x00, 0x00, 0x08, 0x00}, 256},
      {1536, false, blob_ok, {0x00, 0x06, 0x00, 0x00}, 192},  // host order, unconverted
      {1536, true, blob_ok, {0x00, 0x00, 0x06, 0x00}, 192},
      {1028, false, blob_ok, {0x04, 0x04, 0x00, 0x00}, 128},
      {1028, true, blob_ok, {0x00, 0x00, 0x04, 0x04}, 129},
      {2049, false, blob_ok, {0x01, 0x08, 0x00, 0x00}, 256},
      {2049, true, blob_bad_input, {}, 0},
      {4096, false, blob_bad_input, {}, 0},
      {0xFFFFFFFF, true, blob_bad_input, {}, 0},
      {0, true, blob_ok, {0x00, 0x00, 0x00, 0x00}, 0},
  };
  auto blob = filled<RSAPUBLICKEYBLOB>(0);
  // The whole field is filled with distinct bytes, so taking a wrong number of bytes, or taking
  // them from the front, changes the result.
  const bytes modulus = counting(256, 7);
  std::memcpy(blob.Modulus, modulus.data(), 256);
  // The literal contains zero bytes, so the length of 4 is given explicitly.
  std::memcpy(blob.PublicExponent, "\x00\x00\x00\x03", 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.bits << (c.always_convert ? " flag set" : " flag clear"));
    blob.BitLen = c.bits;
    bytes out;
    ASSERT_EQ(c.result, rsa_public_to_wire(blob, c.always_convert, out));
    if (c.result != blob_ok) {
      // The length is judged before anything is appended, so a refused key leaves no partial
      // message behind.
      EXPECT_TRUE(out.empty());
      continue;
    }
    EXPECT_EQ(out, concat({c.header,
                           bytes(modulus.end() - static_cast<long>(c.modulus_bytes), modulus.end()),
                           {0x00, 0x00, 0x00, 0x03}}));
  }
}

TEST(blob_wire, ecc_public_and_signature) {
  auto blob = sample_ecc_public();
  const auto wire = ecc_public_to_wire(blob);
  EXPECT_EQ(bytes(wire.begin(), wire.end()),
            concat({{0x00, 0x00, 0x01, 0x00}, counting(32, 0x10), counting(32, 0x50)}));
  blob.BitLen = 512;  // coordinates travel as 32 bytes, so the length sent is 256
  EXPECT_EQ(ecc_public_to_wire(blob)[2], 0x01);
  EXPECT_EQ(ecc_public_to_wire(blob)[1], 0x00);
  // A length below 256 is sent as it is: 192 is 0xC0 in the last byte of the big-endian field.
  blob.BitLen = 192;
  EXPECT_EQ(ecc_public_to_wire(blob)[3], 0xC0);

  auto signature = filled<ECCSIGNATUREBLOB>(0xEE);
  std::memcpy(signature.r + 32, counting(32, 0x20).data(), 32);
  std::memcpy(signature.s + 32, counting(32, 0x90).data(), 32);
  // A signature goes out as r and s alone, 64 bytes with no length in front, whereas the answer
  // form read later has 4 leading bytes.
  const auto sig_wire = ecc_signature_to_wire(signature);
  EXPECT_EQ(bytes(sig_wire.begin(), sig_wire.end()),
            concat({counting(32, 0x20), counting(32, 0x90)}));
}

TEST(blob_wire, ecc_cipher_to_wire_layout_and_limit) {
  cipher_blob blob(64, 0xEE);
  std::memcpy(blob.get()->XCoordinate + 32, counting(32, 0x01).data(), 32);
  std::memcpy(blob.get()->YCoordinate + 32, counting(32, 0x41).data(), 32);
  std::memcpy(blob.get()->HASH, counting(32, 0x81).data(), 32);
  blob.get()->CipherLen = 16;
  std::memcpy(blob.cipher(), counting(16, 0xC1).data(), 16);

  bytes out;
  ASSERT_EQ(blob_ok, ecc_cipher_to_wire(*blob.get(), out));
  // 4 bytes of bit length, the single 0x04, three 32-byte fields, 4 bytes of CipherLen and 16 of
  // ciphertext make 121. Without ciphertext 105 remain.
  EXPECT_EQ(out.size(), 121u);
  EXPECT_EQ(out, concat({{0x00, 0x00, 0x01, 0x00, 0x04},
                         counting(32, 0x01),
                         counting(32, 0x41),
                         counting(32, 0x81),
                         {0x00, 0x00, 0x00, 0x10},
                         counting(16, 0xC1)}));

  blob.get()->CipherLen = 0;
  out.clear();
  ASSERT_EQ(blob_ok, ecc_cipher_to_wire(*blob.get(), out));
  EXPECT_EQ(out.size(), 105u);

  blob.get()->CipherLen = 65;
  out.clear();
  // One byte above the limit passed as the last argument is refused, and out stays empty although
  // the fixed fields were valid.
  EXPECT_EQ(blob_bad_input, ecc_cipher_to_wire(*blob.get(), out, 64));
  EXPECT_TRUE(out.empty());
  blob.get()->CipherLen = 0xFFFFFFFF;  // a caller's nonsense length is never read
  EXPECT_EQ(blob_bad_input, ecc_cipher_to_wire(*blob.get(), out));
  EXPECT_TRUE(out.empty());
}

struct envelope_storage {
  // At least 96 bytes follow the start of Cipher, enough for the longest run the test writes
  // there, which goes past the end of the struct.
  bytes storage = bytes(sizeof(ENVELOPEDKEYBLOB) + 96, 0xEE);
  ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data()); }
  std::uint8_t* cipher() {
    // Adds two offsets because Cipher lies inside the nested ECCCipherBlob.
    return storage.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) +
           offsetof(ECCCIPHERBLOB, Cipher);
  }
};

TEST(blob_wire, enveloped_key_layout) {
  struct envelope_case {
    std::uint32_t bits;
    std::uint32_t cipher_length;
    std::uint32_t bits_sent;
    std::size_t size;
  };
  // The fixed parts take 217 bytes, to which the ciphertext is added: 32 gives 249 and 64 gives
  // 281. A bit count of 512 is sent as 256, while 128 stays 128. The 65 row has the size of an
  // empty ciphertext.
  const envelope_case cases[] = {
      {256, 32, 256, 249}, {512, 32, 256, 249}, {256, 65, 256, 217},
      {256, 64, 256, 281}, {256, 0, 256, 217},  {128, 16, 128, 233},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << "/" << c.cipher_length);
    envelope_storage env;
    ENVELOPEDKEYBLOB& blob = *env.get();
    // A value that would stand out in the output; the expected message starts with the constant 00
    // 02 04 00 and carries no Version.
    blob.Version = 0x12345678;
    blob.ulSymmAlgID = 0x2002;  // sent as given, not mapped
    blob.ulBits = c.bits;
    std::memcpy(blob.cbEncryptedPriKey + 32, counting(32, 0xA0).data(), 32);
    std::memcpy(blob.PubKey.XCoordinate + 32, counting(32, 0x10).data(), 32);
    std::memcpy(blob.PubKey.YCoordinate + 32, counting(32, 0x30).data(), 32);
    std::memcpy(blob.ECCCipherBlob.XCoordinate + 32, counting(32, 0x50).data(), 32);
    std::memcpy(blob.ECCCipherBlob.YCoordinate + 32, counting(32, 0x70).data(), 32);
    std::memcpy(blob.ECCCipherBlob.HASH, counting(32, 0x90).data(), 32);
    blob.ECCCipherBlob.CipherLen = c.cipher_length;
    std::memcpy(env.cipher(), counting(96, 0xC0).data(), 96);

    bytes out;
    enveloped_key_to_wire(blob, out);
    ASSERT_EQ(out.size(), c.size);
    const std::uint8_t b1 = static_cast<std::uint8_t>(c.bits_sent >> 8);
    const std::uint8_t b0 = static_cast<std::uint8_t>(c.bits_sent);
    // Sent in front of the encrypted private key: 32 for 256 bits and 16 for 128. The key field
    // that follows is 32 bytes in either case.
    const std::uint8_t bytes_sent = static_cast<std::uint8_t>(c.bits_sent / 8);
    // Above 64 bytes no ciphertext is sent, but the length field still holds the given number. For
    // 65 the message has 00 00 00 41 followed directly by the next field.
    const bytes cipher = c.cipher_length <= 64 ? counting(c.cipher_length, 0xC0) : bytes{};
    EXPECT_EQ(out,
              concat({{0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00, b1, b0, 0x04},
                      counting(32, 0x50),
                      counting(32, 0x70),
                      counting(32, 0x90),
                      {0x00, 0x00, 0x00, static_cast<std::uint8_t>(c.cipher_length)},
                      cipher,
                      {0x00, 0x00, b1, b0},
                      counting(32, 0x10),
                      counting(32, 0x30),
                      {0x00, 0x00, 0x00, bytes_sent},
                      counting(32, 0xA0)}));
  }
}

TEST(blob_wire, sm2_z_input_layout) {
  const auto key = sample_ecc_public();
  // This is the order in which the constants enter the hash: a, b, then the generator's x and y.
  // Changing it would change Z for every key.
  const bytes curve = concat({bytes(sm2_curve.a.begin(), sm2_curve.a.end()),
                              bytes(sm2_curve.b.begin(), sm2_curve.b.end()),
                              bytes(sm2_curve.gx.begin(), sm2_curve.gx.end()),
                              bytes(sm2_curve.gy.begin(), sm2_curve.gy.end())});
  struct z_case {
    std::size_t id_length;
    bytes entl;
  };
  // ENTL is the ID length in bits as two big-endian bytes: 16 bytes are 128 bits, 00 80, and 831
  // bytes are 6648 bits, 19 F8. 8191 bytes give 65528, the largest length that still fits.
  const z_case cases[] = {
      {16, {0x00, 0x80}}, {0, {0x00, 0x00}},   {1, {0x00, 0x08}},
      {32, {0x01, 0x00}}, {831, {0x19, 0xF8}}, {8191, {0xFF, 0xF8}},
  };
  for (const auto& c : cases) {
    const bytes id = counting(c.id_length, 0x31);
    bytes out;
    ASSERT_EQ(blob_ok, sm2_z_input(id, key, out)) << c.id_length;
    // 2 bytes of ENTL, 128 of curve constants and 64 of public key make 194, plus the ID itself.
    EXPECT_EQ(out.size(), 194 + c.id_length);
    EXPECT_EQ(out, concat({c.entl, id, curve, counting(32, 0x10), counting(32, 0x50)}));
  }
  bytes out;
  EXPECT_EQ(blob_bad_input, sm2_z_input(bytes(8192, 0x31), key, out));  // ENTL would wrap
  EXPECT_TRUE(out.empty());
}

TEST(blob_wire, cipher_parameters) {
  auto param = filled<BLOCKCIPHERPARAM>(0xEE);
  std::memcpy(param.IV, counting(32, 1).data(), 32);
  param.PaddingType = 1;
  param.FeedBitLen = 0x80;
  struct param_case {
    std::uint32_t iv_length;
    int result;
  };
  // The IV field holds 32 bytes, so 33 is the first length refused. 0x10010 has 0x0010 in its low
  // 16 bits and would pass as 16 if it were cut to the two-byte wire field before the range check.
  for (const param_case c : {param_case{16, blob_ok},
                             {8, blob_ok},
                             {0, blob_ok},
                             {32, blob_ok},
                             {33, blob_bad_input},
                             {0x10010, blob_bad_input}}) {
    param.IVLen = c.iv_length;
    bytes out;
    ASSERT_EQ(c.result, cipher_param_to_wire(param, out)) << c.iv_length;
    if (c.result != blob_ok) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    // IVLen takes two bytes and is followed by just that many IV bytes, so the padding type and
    // feedback length move with it. With an IV length of 0 they start at offset 2.
    EXPECT_EQ(out, concat({{0x00, static_cast<std::uint8_t>(c.iv_length)},
                           counting(c.iv_length, 1),
                           {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80}}));
  }
}

TEST(blob_wire, external_key_records_keep_host_order) {
  const auto pub = sample_ecc_public();
  auto priv = filled<ECCPRIVATEKEYBLOB>(0);
  priv.BitLen = 256;
  std::memcpy(priv.PrivateKey, counting(64, 0x40).data(), 64);

  const auto pair = ecc_ext_key_pair_to_wire(pub, priv);
  // Unlike the writers above, this one sends the public blob as it lies in memory, including the
  // unused 0xEE halves of the coordinates, and then the full 64-byte private key field.
  EXPECT_EQ(bytes(pair.begin(), pair.end()), concat({raw(pub), counting(64, 0x40)}));
  EXPECT_EQ(pair[0], 0x00);  // BitLen 256 little-endian
  EXPECT_EQ(pair[1], 0x01);

  // Built from the private blob alone: 8 header bytes, 128 zero bytes and the 64-byte key field.
  // The second header word is BitLen 256 in little-endian order.
  const auto record = ecc_ram_key_record(priv);
  EXPECT_EQ(
      bytes(record.begin(), record.end()),
      concat(
          {{0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00}, bytes(128, 0), counting(64, 0x40)}));
}

// ---- readers ----

struct reader_case {
  const char* name;
  std::size_t needed;  // shortest answer accepted for the sample
  std::function<int(std::span<const std::uint8_t>, bytes&)> read;  // writes into a blob's bytes
};

template <typename Blob, typename F>
std::function<int(std::span<const std::uint8_t>, bytes&)> reader(F f) {
  // f is captured by value because the returned function outlives this call.
  return [f](std::span<const std::uint8_t> answer, bytes& out) {
    // Sizes the buffer to the blob. A larger buffer shrinks and keeps its fill bytes, which the
    // refusal check relies on; a smaller one grows with zeros.
    out.resize(sizeof(Blob));
    return f(answer, *reinterpret_cast<Blob*>(out.data()));
  };
}

// Every reader refuses every answer shorter than its form and then writes nothing.
TEST(blob_wire, readers_refuse_short_answers_and_write_nothing) {
  // Each size is the full form of one answer. Key generation answers carry no bit length, so 2048
  // is bound in the lambda and 256 + 4 bytes are needed. The two halves of the external RSA pair
  // are shortened in turn while the other half is kept at full length, so a missing length check
  // on either is found.
  const reader_case cases[] = {
      {"rsa public 1024", 4 + 128 + 4,
       reader<RSAPUBLICKEYBLOB>([](auto a, auto& b) { return rsa_public_from_wire(a, b); })},
      {"ecc public", 68,
       reader<ECCPUBLICKEYBLOB>([](auto a, auto& b) { return ecc_public_from_wire(a, b); })},
      {"rsa keygen 2048", 256 + 4,
       reader<RSAPUBLICKEYBLOB>([](auto a, auto& b) { return rsa_keygen_from_wire(a, 2048, b); })},
      {"ecc keygen", 64,
       reader<ECCPUBLICKEYBLOB>([](auto a, auto& b) { return ecc_keygen_from_wire(a, b); })},
      {"ecc signature", 68,
       reader<ECCSIGNATUREBLOB>([](auto a, auto& b) { return ecc_signature_from_wire(a, b); })},
      {"ecc cipher of 16", 121,
       [](std::span<const std::uint8_t> a, bytes& out) {
         // This reader takes a pointer and a limit and needs room behind the struct, so it cannot
         // go through the reader adapter.
         out.resize(sizeof(ECCCIPHERBLOB) + 64);
         return ecc_cipher_from_wire(a, reinterpret_cast<ECCCIPHERBLOB*>(out.data()), 64);
       }},
      {"ext rsa public part", 268, reader<RSAPRIVATEKEYBLOB>([](auto a, auto& b) {
         return rsa_ext_key_pair_from_wire(a, bytes(896, 0x33), b);
       })},
      {"ext rsa private part", 896, reader<RSAPRIVATEKEYBLOB>([](auto a, auto& b) {
         // The 0x33 filler also lands in the BitLen field, and the full-length run still expects
         // success, so this reader does not judge the bit length.
         return rsa_ext_key_pair_from_wire(bytes(268, 0x33), a, b);
       })},
      {"ext ecc private", 64,
       reader<ECCPRIVATEKEYBLOB>([](auto a, auto& b) { return ecc_ext_private_from_wire(a, b); })},
      {"ext ecc public", 136,
       reader<ECCPUBLICKEYBLOB>([](auto a, auto& b) { return ecc_ext_public_from_wire(a, b); })},
  };
  // One answer serves all: it starts 00 00 04 00 (BitLen 1024) and holds 0x10 at the CipherLen
  // offset of a ciphertext answer.
  bytes answer = counting(1200, 0);
  const std::uint8_t head[4] = {0x00, 0x00, 0x04, 0x00};
  // With BitLen 1024 the RSA public reader needs 4 + 128 + 4 bytes, which is the size in its row.
  std::memcpy(answer.data(), head, 4);
  const std::uint8_t cipher_length[4] = {0x00, 0x00, 0x00, 0x10};
  // Offset 101 is 4 bytes of bit length, one byte and three 32-byte fields. A CipherLen of 16
  // there makes the full ciphertext answer 105 + 16 = 121 bytes.
  std::memcpy(answer.data() + 101, cipher_length, 4);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes blob(1, 0);
    // The exact length has to succeed first; otherwise the refusals below could have a cause other
    // than the missing bytes.
    ASSERT_EQ(blob_ok, c.read(std::span(answer).first(c.needed), blob));
    // Starts at 0, so an empty answer and one that ends inside the header are covered too.
    for (std::size_t n = 0; n < c.needed; ++n) {
      // Each short answer is a copy of exactly n bytes, so a read past it is a sanitizer error.
      const bytes cut(answer.begin(), answer.begin() + static_cast<long>(n));
      // 1200 bytes are more than the largest blob needs, so the resize inside read only shrinks
      // the buffer and adds no zero bytes.
      bytes untouched(1200, 0xEE);
      bytes out = untouched;
      ASSERT_EQ(blob_bad_input, c.read(cut, out)) << n;
      // Compared at the size left by read, since the resize has shortened the buffer.
      ASSERT_EQ(out, bytes(out.size(), 0xEE)) << n;
    }
  }
}

TEST(blob_wire, rsa_public_answer) {
  struct answer_case {
    std::uint32_t bits;
    std::size_t modulus_bytes;
  };
  // The modulus length is the bit length rounded up to whole bytes: 1028 bits need 129 and 1 bit
  // needs 1. With 0 bits the exponent follows the header directly.
  for (const auto& c : {answer_case{1024, 128}, {2048, 256}, {1028, 129}, {1, 1}, {0, 0}}) {
    SCOPED_TRACE(c.bits);
    bytes answer = {static_cast<std::uint8_t>(c.bits >> 24),
                    static_cast<std::uint8_t>(c.bits >> 16), static_cast<std::uint8_t>(c.bits >> 8),
                    static_cast<std::uint8_t>(c.bits)};
    const bytes modulus = counting(c.modulus_bytes, 0x21);
    answer = concat({answer, modulus, {0x00, 0x01, 0x00, 0x01}, {0x99, 0x99}});  // trailing bytes
    auto blob = filled<RSAPUBLICKEYBLOB>(0);
    ASSERT_EQ(blob_ok, rsa_public_from_wire(answer, blob));
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    EXPECT_EQ(blob.BitLen, c.bits);
    // The modulus is right-aligned in its 256-byte field. The blob started zeroed, which gives the
    // zeros in front.
    EXPECT_EQ(bytes(blob.Modulus, blob.Modulus + 256),
              concat({bytes(256 - c.modulus_bytes, 0), modulus}));
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(bytes(blob.PublicExponent, blob.PublicExponent + 4), (bytes{0, 1, 0, 1}));
  }
  // A bit length whose modulus cannot fit the field, and one that would overflow the length.
  for (std::uint32_t bits : {2049u, 4096u, 0xFFFFFFFFu, 0xFFFFFFF9u}) {
    // Long enough even for 4096 bits, which take 4 + 512 + 4 = 520 bytes, so that row is refused
    // for its size and not for a short answer.
    bytes answer(600, 0x11);
    answer[0] = static_cast<std::uint8_t>(bits >> 24);
    answer[1] = static_cast<std::uint8_t>(bits >> 16);
    answer[2] = static_cast<std::uint8_t>(bits >> 8);
    answer[3] = static_cast<std::uint8_t>(bits);
    auto blob = filled<RSAPUBLICKEYBLOB>(0xEE);
    EXPECT_EQ(blob_bad_input, rsa_public_from_wire(answer, blob)) << bits;
    // A refusal must leave the caller's blob as it was, AlgID and BitLen included.
    EXPECT_EQ(raw(blob), raw(filled<RSAPUBLICKEYBLOB>(0xEE)));
  }
}

TEST(blob_wire, key_generation_and_signature_answers) {
  auto rsa = filled<RSAPUBLICKEYBLOB>(0xEE);
  const bytes answer = concat({counting(128, 3), {0x00, 0x00, 0x00, 0x03}});
  // The answer has no header, so the modulus length comes from the bit length passed in: 1024 bits
  // take the first 128 bytes and the exponent follows.
  ASSERT_EQ(blob_ok, rsa_keygen_from_wire(answer, 1024, rsa));
  EXPECT_EQ(rsa.AlgID, SGD_RSA);
  EXPECT_EQ(rsa.BitLen, 1024u);
  EXPECT_EQ(bytes(rsa.Modulus + 128, rsa.Modulus + 256), counting(128, 3));
  // The bytes in front of the modulus keep their old content, so a caller who needs zeros there
  // has to clear the blob beforehand.
  EXPECT_EQ(bytes(rsa.Modulus, rsa.Modulus + 128), bytes(128, 0xEE));  // not the reader's field
  EXPECT_EQ(bytes(rsa.PublicExponent, rsa.PublicExponent + 4), (bytes{0, 0, 0, 3}));
  // 600 bytes would cover the 512 + 4 that 4096 bits ask for, so the refusal comes from the
  // 256-byte field.
  EXPECT_EQ(blob_bad_input, rsa_keygen_from_wire(bytes(600, 0), 4096, rsa));

  auto ecc = filled<ECCPUBLICKEYBLOB>(0xEE);
  ASSERT_EQ(blob_ok, ecc_keygen_from_wire(counting(64, 0x40), ecc));
  // The answer holds just the two coordinates; the reader sets BitLen itself.
  EXPECT_EQ(ecc.BitLen, 256u);
  EXPECT_EQ(tail32(ecc.XCoordinate), counting(32, 0x40));
  EXPECT_EQ(tail32(ecc.YCoordinate), counting(32, 0x60));
  EXPECT_EQ(bytes(ecc.XCoordinate, ecc.XCoordinate + 32), bytes(32, 0xEE));

  auto sig = filled<ECCSIGNATUREBLOB>(0xEE);
  // The first 4 bytes are skipped without a check, so the meaningless 9s are accepted. r then
  // starts at offset 4 and s at offset 36.
  ASSERT_EQ(blob_ok, ecc_signature_from_wire(concat({{9, 9, 9, 9}, counting(64, 0x80)}), sig));
  EXPECT_EQ(tail32(sig.r), counting(32, 0x80));
  EXPECT_EQ(tail32(sig.s), counting(32, 0xA0));
  EXPECT_EQ(bytes(sig.r, sig.r + 32), bytes(32, 0xEE));
}

// The declared length and the number of bytes present are separate, so a test can build answers
// that are cut short or that announce more than they hold.
bytes cipher_answer(std::uint32_t declared, std::size_t present) {
  return concat(
      {{0x00, 0x00, 0x01, 0x00, 0x04},
       counting(32, 0x01),
       counting(32, 0x41),
       counting(32, 0x81),
       {static_cast<std::uint8_t>(declared >> 24), static_cast<std::uint8_t>(declared >> 16),
        static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)},
       counting(present, 0xC1)});
}

TEST(blob_wire, ecc_cipher_answer_limits) {
  struct cipher_case {
    const char* what;
    std::uint32_t declared;
    std::size_t present;
    std::size_t limit;
    int result;
  };
  // The limit is checked before the data: 80 declared with nothing present still gives
  // blob_over_limit. With SIZE_MAX as the limit 0xFFFFFFFF passes that check, and the comparison
  // with the 10 bytes present has to refuse it without overflowing.
  const cipher_case cases[] = {
      {"fits", 16, 16, 64, blob_ok},
      {"exactly the limit", 64, 64, 64, blob_ok},
      {"trailing bytes ignored", 16, 20, 64, blob_ok},
      {"empty", 0, 0, 64, blob_ok},
      {"above the limit", 80, 80, 64, blob_over_limit},
      {"above the limit, not even present", 80, 0, 64, blob_over_limit},
      {"cut short", 32, 31, 64, blob_bad_input},
      {"huge length, unlimited caller", 0xFFFFFFFF, 10, SIZE_MAX, blob_bad_input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cipher_blob blob(64, 0xEE);
    const bytes before = blob.storage();
    const int result =
        ecc_cipher_from_wire(cipher_answer(c.declared, c.present), blob.get(), c.limit);
    ASSERT_EQ(result, c.result);
    if (result == blob_bad_input) {
      // A malformed answer changes nothing in the buffer, not even the coordinates that could have
      // been read.
      EXPECT_EQ(blob.storage(), before);
      continue;
    }
    EXPECT_EQ(tail32(blob.get()->XCoordinate), counting(32, 0x01));
    EXPECT_EQ(tail32(blob.get()->YCoordinate), counting(32, 0x41));
    EXPECT_EQ(bytes(blob.get()->HASH, blob.get()->HASH + 32), counting(32, 0x81));
    // Also holds for blob_over_limit: the fixed fields and the declared length are filled in, so
    // the caller learns how much room the ciphertext needs.
    EXPECT_EQ(blob.get()->CipherLen, c.declared);
    const bytes cipher(blob.cipher(), blob.cipher() + 64);
    if (result == blob_over_limit) {
      // Over the limit, no ciphertext byte is written, not even the part that would have fitted.
      EXPECT_EQ(cipher, bytes(64, 0xEE));
    } else {
      EXPECT_EQ(bytes(cipher.begin(), cipher.begin() + c.declared), counting(c.declared, 0xC1));
      // The bytes behind the ciphertext keep their fill, which shows that trailing answer bytes
      // were not copied.
      EXPECT_EQ(bytes(cipher.begin() + c.declared, cipher.end()), bytes(64 - c.declared, 0xEE));
    }
  }
}

TEST(blob_wire, external_key_pair_answers) {
  // The token lays the public part out as the blob, with BitLen big-endian.
  const bytes public_answer = concat({{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00},
                                      counting(256, 1),
                                      {0x00, 0x01, 0x00, 0x01}});
  const bytes private_answer = counting(896, 0x77);
  auto blob = filled<RSAPRIVATEKEYBLOB>(0xEE);
  ASSERT_EQ(blob_ok, rsa_ext_key_pair_from_wire(public_answer, private_answer, blob));
  // The answer has FF FF FF FF in this position; the reader sets the identifier itself and does
  // not copy it.
  EXPECT_EQ(blob.AlgID, SGD_RSA);
  EXPECT_EQ(blob.BitLen, 2048u);
  EXPECT_EQ(bytes(blob.Modulus, blob.Modulus + 256), counting(256, 1));
  EXPECT_EQ(bytes(blob.PublicExponent, blob.PublicExponent + 4), (bytes{0, 1, 0, 1}));
  const bytes all = raw(blob);
  // The public part ends at 4 + 4 + 256 + 4 = 268, and the 896 private bytes are copied behind it
  // without any conversion.
  EXPECT_EQ(bytes(all.begin() + 268, all.end()), private_answer);

  auto priv = filled<ECCPRIVATEKEYBLOB>(0xEE);
  // 70 bytes are given and 64 are used, so the last 6 are ignored. BitLen is not part of the
  // answer and is set to 256.
  ASSERT_EQ(blob_ok, ecc_ext_private_from_wire(counting(70, 5), priv));
  EXPECT_EQ(priv.BitLen, 256u);
  EXPECT_EQ(bytes(priv.PrivateKey, priv.PrivateKey + 64), counting(64, 5));

  auto pub = filled<ECCPUBLICKEYBLOB>(0xEE);
  // The 8 header bytes are skipped unread: they hold 0xDD, yet BitLen comes out as 256.
  ASSERT_EQ(blob_ok, ecc_ext_public_from_wire(concat({bytes(8, 0xDD), counting(128, 9)}), pub));
  EXPECT_EQ(pub.BitLen, 256u);
  // Both coordinates are copied as full 64-byte fields, unlike the 32-byte forms of the other ECC
  // readers.
  EXPECT_EQ(bytes(pub.XCoordinate, pub.XCoordinate + 64), counting(64, 9));
  EXPECT_EQ(bytes(pub.YCoordinate, pub.YCoordinate + 64), counting(64, 9 + 64));
}

// ---- round trips where a form goes both ways ----

TEST(blob_wire, round_trips) {
  {  // ECC public key: the same 68-byte form both ways
    const auto key = sample_ecc_public();
    const auto wire = ecc_public_to_wire(key);
    auto back = filled<ECCPUBLICKEYBLOB>(0);
    ASSERT_EQ(blob_ok, ecc_public_from_wire(wire, back));
    EXPECT_EQ(back.BitLen, 256u);
    // The last halves are compared, since the sample has 0xEE in the unused halves, which are
    // never sent, and back starts with zeros.
    EXPECT_EQ(tail32(back.XCoordinate), tail32(key.XCoordinate));
    EXPECT_EQ(tail32(back.YCoordinate), tail32(key.YCoordinate));
  }
  {  // RSA public key, converted form, against the "ExportPublicKey" reader
    for (std::uint32_t bits : {1024u, 2048u, 1028u, 1536u}) {
      auto key = filled<RSAPUBLICKEYBLOB>(0);
      key.AlgID = SGD_RSA;
      key.BitLen = bits;
      const std::size_t n = (bits + 7) / 8;
      // Right-aligns the modulus as the writer expects it; for 1028 bits n is 129, so the copy
      // starts at offset 127.
      std::memcpy(key.Modulus + 256 - n, counting(n, 0x80).data(), n);
      std::memcpy(key.PublicExponent, "\x00\x01\x00\x01", 4);
      bytes wire;
      // The flag must be set here. The reader expects a big-endian BitLen and a modulus rounded
      // up, while a clear flag would send 1536 in host order and 1028 with a byte missing.
      ASSERT_EQ(blob_ok, rsa_public_to_wire(key, true, wire));
      auto back = filled<RSAPUBLICKEYBLOB>(0);
      ASSERT_EQ(blob_ok, rsa_public_from_wire(wire, back));
      // Whole blobs can be compared because both start zeroed, so the unused front of the modulus
      // agrees as well.
      EXPECT_EQ(raw(back), raw(key)) << bits;
    }
  }
  {  // ECC ciphertext
    for (std::uint32_t length : {0u, 1u, 16u, 64u, 1000u}) {
      // The room is exactly the ciphertext length, so a copy that is one byte too long may leave
      // the buffer, which a sanitizer can report.
      cipher_blob key(length, 0);
      std::memcpy(key.get()->XCoordinate + 32, counting(32, 0x01).data(), 32);
      std::memcpy(key.get()->YCoordinate + 32, counting(32, 0x41).data(), 32);
      std::memcpy(key.get()->HASH, counting(32, 0x81).data(), 32);
      key.get()->CipherLen = length;
      const bytes cipher = counting(length, 0x05);
      std::copy(cipher.begin(), cipher.end(), key.cipher());
      bytes wire;
      ASSERT_EQ(blob_ok, ecc_cipher_to_wire(*key.get(), wire));
      cipher_blob back(length, 0);
      // The limit equals the length, the tightest value that still has to be accepted, including
      // 0.
      ASSERT_EQ(blob_ok, ecc_cipher_from_wire(wire, back.get(), length));
      EXPECT_EQ(back.storage(), key.storage()) << length;
    }
  }
  {  // ECC signature: the answer carries 4 more bytes in front
    auto sig = filled<ECCSIGNATUREBLOB>(0);
    std::memcpy(sig.r + 32, counting(32, 0x11).data(), 32);
    std::memcpy(sig.s + 32, counting(32, 0x51).data(), 32);
    const auto wire = ecc_signature_to_wire(sig);
    auto back = filled<ECCSIGNATUREBLOB>(0);
    // The 4 bytes put in front stand where the answer form has its skipped header; the writer's 64
    // bytes alone would be refused as too short.
    ASSERT_EQ(blob_ok, ecc_signature_from_wire(
                           concat({{0, 0, 1, 0}, bytes(wire.begin(), wire.end())}), back));
    EXPECT_EQ(raw(back), raw(sig));
  }
  {  // External RSA key pair: the blob split as the token gives it comes back whole
    auto key = filled<RSAPRIVATEKEYBLOB>(0);
    const bytes body = counting(sizeof(key), 3);
    std::memcpy(&key, body.data(), sizeof(key));
    // AlgID and BitLen are set after the pattern is copied in, because the reader writes SGD_RSA
    // itself and the comparison needs a known bit length.
    key.AlgID = SGD_RSA;
    key.BitLen = 2048;
    bytes all = raw(key);
    // On a little-endian host 2048 is stored as 00 08 00 00; the two swaps turn it into 00 00 08
    // 00, the order the reader expects.
    std::swap(all[4], all[7]);  // BitLen big-endian on the wire
    std::swap(all[5], all[6]);
    auto back = filled<RSAPRIVATEKEYBLOB>(0);
    // Cuts the image after 268 bytes, where the public part ends, and passes the remainder as the
    // private part.
    ASSERT_EQ(blob_ok, rsa_ext_key_pair_from_wire(std::span(all).first(268),
                                                  std::span(all).subspan(268), back));
    EXPECT_EQ(raw(back), raw(key));
  }
}

}  // namespace
}  // namespace zq5::skf

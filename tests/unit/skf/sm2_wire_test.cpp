// SPDX-License-Identifier: Apache-2.0
// SM2 commands on the wire against scripted answers: what is refused before anything is sent,
// and what a token's wrong or hostile answer gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "app_wire.h"
#include "skf/container.h"
#include "skf/public_key_export.h"
#include "skf/session_key_import.h"
#include "skf/sm2.h"

namespace zq5::skf {
namespace {

using namespace test_wire;

// Room for a ciphertext blob of n bytes of C2.
struct cipher_room {
  // The struct's full size is allocated plus n, so n bytes of C2 fit whatever array length Cipher
  // is declared with. The fill also covers CipherLen: after a fill of 0xCC a test must set that
  // field before passing the blob as input.
  explicit cipher_room(std::size_t n, std::uint8_t fill = 0)
      : storage(sizeof(ECCCIPHERBLOB) + n, fill) {}
  // The pointer looks into storage, so it is valid only while the room lives and storage is not
  // resized.
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(storage.data()); }
  bytes storage;
};

// Big-endian, as the wire carries its numbers: 256 becomes 00 00 01 00.
bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The ciphertext wire form with CipherLen `declared` and `present` bytes of C2.
bytes cipher_wire(std::uint32_t declared, std::size_t present) {
  // The fixed part is 4 + 1 + 3 * 32 + 4 = 105 bytes, so 16 bytes of C2 make 121. The distinct
  // fill values show which field a byte in an output blob came from. Passing different values for
  // declared and present gives an answer that contradicts itself.
  return be32(0x100) + bytes{0x04} + bytes(32, 0x11) + bytes(32, 0x22) + bytes(32, 0x33) +
         be32(declared) + bytes(present, 0x44);
}

// Opens an application and a container against scripted answers, which are queued under the
// instruction byte of the command they reply to. Each answer ends in its status word.
class skf_sm2_wire : public app_wire {
 protected:
  void SetUp() override {
    app_wire::SetUp();
    app = open_app();
    // The answer 00 05 is the container's id; it comes back after 12 34 in the commands the tests
    // compare byte for byte.
    queued[0x42].push_back(bytes{0x00, 0x05} + k_ok);
    ASSERT_EQ(status(open_container(app, "K", &container)), static_cast<ULONG>(SAR_OK));
    // Leaves the commands of the setup out of what sent() returns, so a test can count from zero.
    mark();
  }
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
};

// Argument checks must come before any traffic: each case expects its own error code and an empty
// wire, so a refusal that came from the token would not pass.
TEST_F(skf_sm2_wire, refusals_send_nothing) {
  const bytes digest20(20, 1);
  const bytes digest32(32, 1);
  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  ECCPRIVATEKEYBLOB private_key{};
  ECCSIGNATUREBLOB signature{};
  cipher_room cipher(1100);
  // Both decryption cases measure their 8-byte output length against this 16.
  cipher.get()->CipherLen = 16;
  bytes envelope_room(sizeof(ENVELOPEDKEYBLOB) + 80, 0);
  auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope_room.data());
  // The extra 80 bytes of envelope_room hold these 65, so the declared length stays inside the
  // allocation and the refusal is about the length itself.
  envelope->ECCCipherBlob.CipherLen = 65;
  BYTE out[64];
  // The array has 64 bytes but 8 are declared: the refusal must follow the declared length.
  ULONG out_length = 8;
  HANDLE key_handle = nullptr;
  ECCPUBLICKEYBLOB public_out{};
  const bytes plain(1025, 3);
  // The lambdas capture by reference and run in the loop below, not while the table is built, so
  // cases share their outputs and see what earlier ones left there.
  const struct {
    const char* what;
    std::function<frame::result()> call;
    ULONG expected;
  } cases[] = {
      {"SignData 20 bytes",
       [&] { return ecc_sign_data(container, digest20.data(), 20, &signature); },
       SAR_MODULUSLENERR},
      {"SignDataEx 20 bytes",
       [&] { return ecc_sign_data_ex(container, 1, digest20.data(), 20, &signature); },
       SAR_INDATALENERR},
      {"ExtECCSign 20 bytes, before the key goes to the token",
       [&] { return ext_ecc_sign(device, &private_key, digest20.data(), 20, &signature); },
       SAR_INDATALENERR},
      {"GenECCKeyPair SM2_2", [&] { return gen_ecc_key_pair(container, SGD_SM2_2, &public_out); },
       SAR_INVALIDPARAMERR},
      {"ExtECCEncrypt nothing",
       [&] { return ext_ecc_encrypt(device, &key, plain.data(), 0, cipher.get()); },
       SAR_INDATALENERR},
      {"ExtECCEncrypt 1025 bytes",
       [&] { return ext_ecc_encrypt(device, &key, plain.data(), 1025, cipher.get()); },
       SAR_INDATALENERR},
      {"enveloped key with a 65-byte ciphertext",
       [&] { return import_ecc_key_pair(container, envelope); }, SAR_INDATALENERR},
      {"decryption into a buffer short of CipherLen",
       [&] { return ecc_decrypt(container, 0, 256, cipher.get(), out, &out_length); },
       SAR_BUFFER_TOO_SMALL},
      {"ExtECCDecrypt into a buffer short of CipherLen",
       [&] {
         // The ecc_decrypt case before this one has raised out_length to the needed 16. Without
         // the reset the buffer would count as large enough and this case would no longer test a
         // refusal.
         out_length = 8;
         return ext_ecc_decrypt(device, &private_key, cipher.get(), out, &out_length);
       },
       SAR_BUFFER_TOO_SMALL},
      {"agreement key from a container handle",
       [&] { return generate_key_with_ecc(container, &key, &key, nullptr, 0, &key_handle); },
       SAR_INVALIDHANDLEERR},
      {"session key export under an unknown algorithm",
       [&] {
         return ecc_export_session_key(container, 0x12345678, &key, cipher.get(), &key_handle);
       },
       SAR_INVALIDPARAMERR},
      {"an unknown container", [&] { return ecc_sign_data(app, digest32.data(), 32, &signature); },
       SAR_INVALIDHANDLEERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mark();
    EXPECT_EQ(status(c.call()), c.expected);
    EXPECT_TRUE(sent().empty());
  }
  // A refusal for size still reports the length needed, taken from CipherLen.
  EXPECT_EQ(out_length, 16U);
  // Covers both cases that take key_handle: a refused call leaves no handle behind.
  EXPECT_EQ(key_handle, nullptr);
}

TEST_F(skf_sm2_wire, a_length_query_reports_cipher_len_and_sends_nothing) {
  cipher_room cipher(16);
  cipher.get()->CipherLen = 16;
  // The unary plus turns each lambda into a plain function pointer. Two closures have different
  // types and could not share one braced list.
  for (auto decrypt : {+[](HCONTAINER c, ECCCIPHERBLOB*b, ULONG*n) {
                         return ecc_decrypt(c, 0, k_ecc_prv_key_decrypt_max, b, nullptr, n);
                       },
                       +[](HCONTAINER c, ECCCIPHERBLOB*b, ULONG*n) {
                         return ecc_decrypt(c, 1, k_prv_key_decrypt_max, b, nullptr, n);
                       }}) {
    // Starts at 0, so a null output has to be recognised as a query before the length is compared
    // with CipherLen; otherwise this would be a buffer that is too small.
    ULONG length = 0;
    EXPECT_EQ(status(decrypt(container, cipher.get(), &length)), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, 16U);
  }
  EXPECT_TRUE(sent().empty());
}

// The two signing calls differ in class byte and instruction but share the data field and the
// 68-byte answer: a bit length of 256, then r and s of 32 bytes.
TEST_F(skf_sm2_wire, signing_sends_the_digest_and_writes_r_and_s_whole) {
  const bytes digest(32, 0xD1);
  const bytes answer = be32(256) + bytes(32, 0x0A) + bytes(32, 0x0B);
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    ECCSIGNATUREBLOB signature;
    // Garbage in the blob makes the zeros expected in the leading halves prove that they were
    // written.
    std::memset(&signature, 0xCC, sizeof(signature));
    queued[extended ? 0x2A : 0x74].push_back(answer + k_ok);
    mark();
    const frame::result r = extended ? ecc_sign_data_ex(container, 0, digest.data(), 32, &signature)
                                     : ecc_sign_data(container, digest.data(), 32, &signature);
    ASSERT_EQ(status(r), static_cast<ULONG>(SAR_OK));
    const bytes header = extended ? bytes{0xC0, 0x2A, 0x02, 0x00} : bytes{0x80, 0x74, 0x02, 0x00};
    // The data length is 40: 4 bytes of ids, 4 of digest length and 32 of digest.
    const bytes expected =
        header + bytes{0, 0, 40, 0x12, 0x34, 0x00, 0x05} + be32(32) + digest;  // case 3: no Le
    EXPECT_EQ(sent().at(0), expected);
    // The caller's bytes never stay in the leading halves.
    EXPECT_EQ(bytes(signature.r, signature.r + 64), bytes(32, 0) + bytes(32, 0x0A));
    // The blob's fields have 64 bytes and the values 32, so each value sits right-aligned behind
    // 32 zero bytes.
    EXPECT_EQ(bytes(signature.s, signature.s + 64), bytes(32, 0) + bytes(32, 0x0B));
  }
}

// The outputs are filled with 0xCC and compared after all cases have run, so a partial write by
// one of them shows up at the end.
TEST_F(skf_sm2_wire, answers_of_the_wrong_length_give_sar_fail_and_leave_outputs_alone) {
  ECCPUBLICKEYBLOB key;
  std::memset(&key, 0xCC, sizeof(key));
  ECCSIGNATUREBLOB signature;
  std::memset(&signature, 0xCC, sizeof(signature));
  const bytes digest(32, 1);
  cipher_room cipher(16, 0xCC);
  // Must follow the fill, which would otherwise leave 0xCCCCCCCC as the length.
  cipher.get()->CipherLen = 16;
  BYTE out[16];
  std::memset(out, 0xCC, sizeof(out));
  ULONG out_length = 16;
  BYTE exported[268];
  std::memset(exported, 0xCC, sizeof(exported));
  ULONG exported_length = sizeof(exported);
  // C2 is 16 bytes, so its plaintext is tried at 17 and at 15. A BitLen of 1024 calls for a
  // 128-byte modulus and gets 127.
  const struct {
    const char* what;
    std::uint8_t ins;
    bytes answer;
    std::function<frame::result()> call;
  } cases[] = {
      {"key generation, one byte more", 0x70, bytes(65, 1),
       [&] { return gen_ecc_key_pair(container, SGD_SM2, &key); }},
      {"signature, one byte short", 0x74, bytes(67, 1),
       [&] { return ecc_sign_data(container, digest.data(), 32, &signature); }},
      {"plaintext longer than C2", 0x28, bytes(17, 1),
       [&] { return ecc_decrypt(container, 0, 256, cipher.get(), out, &out_length); }},
      {"plaintext shorter than C2", 0x28, bytes(15, 1),
       [&] { return ecc_decrypt(container, 0, 256, cipher.get(), out, &out_length); }},
      {"public key of 69 bytes", 0x88, be32(256) + bytes(65, 1),
       [&] { return export_public_key(container, TRUE, exported, &exported_length); }},
      {"RSA modulus shorter than its BitLen", 0x88, be32(1024) + bytes(127, 1) + be32(65537),
       [&] { return export_public_key(container, TRUE, exported, &exported_length); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The status word reports success, so the length alone can make the call fail. Cases with the
    // same instruction rely on the earlier one having consumed its answer.
    queued[c.ins].push_back(c.answer + k_ok);
    EXPECT_EQ(status(c.call()), static_cast<ULONG>(SAR_FAIL));
  }
  EXPECT_EQ(bytes(reinterpret_cast<BYTE*>(&key), reinterpret_cast<BYTE*>(&key) + sizeof(key)),
            bytes(sizeof(key), 0xCC));
  EXPECT_EQ(bytes(signature.r, signature.r + 64), bytes(64, 0xCC));
  EXPECT_EQ(bytes(out, out + 16), bytes(16, 0xCC));
  EXPECT_EQ(bytes(exported, exported + sizeof(exported)), bytes(sizeof(exported), 0xCC));
}

TEST_F(skf_sm2_wire, encryption_never_succeeds_without_its_ciphertext) {
  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  const bytes plain(20, 0x55);
  // A CipherLen other than the plaintext's, or a C2 cut short.
  for (const bytes& answer : {cipher_wire(19, 20), cipher_wire(21, 20), cipher_wire(20, 19)}) {
    cipher_room cipher(20);
    // With 19 declared and 20 present the total size is right and the field is wrong; with 20
    // declared and 19 present it is the reverse. Checking just one of the two would let an answer
    // through.
    queued[0x7A].push_back(answer + k_ok);
    EXPECT_EQ(status(ext_ecc_encrypt(device, &key, plain.data(), 20, cipher.get())),
              static_cast<ULONG>(SAR_FAIL));
  }
  cipher_room cipher(20, 0xCC);
  queued[0x7A].push_back(cipher_wire(20, 20) + k_ok);
  ASSERT_EQ(status(ext_ecc_encrypt(device, &key, plain.data(), 20, cipher.get())),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(cipher.get()->CipherLen, 20U);
  EXPECT_EQ(bytes(cipher.get()->Cipher, cipher.get()->Cipher + 20), bytes(20, 0x44));
  // The room was filled with 0xCC, so the 32 leading zeros were written by the call.
  EXPECT_EQ(bytes(cipher.get()->XCoordinate, cipher.get()->XCoordinate + 64),
            bytes(32, 0) + bytes(32, 0x11));
}

// By the time the ciphertext is found unusable the token already holds the session key. The call
// must destroy it there, or the key would stay behind with no handle to close it.
TEST_F(skf_sm2_wire, an_exported_session_key_that_cannot_be_handed_out_is_destroyed) {
  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  // 80 bytes exceed the 64 of the room, and 0 bytes carry no key.
  for (const std::uint32_t declared : {80U, 0U}) {
    SCOPED_TRACE(declared);
    cipher_room cipher(64);
    // The key's id, 00 03, follows the ciphertext, so finding it depends on the declared length;
    // here that matches the bytes present.
    queued[0x78].push_back(cipher_wire(declared, declared) + bytes{0x00, 0x03} + k_ok);
    mark();
    HANDLE handle = nullptr;
    EXPECT_EQ(status(ecc_export_session_key(container, SGD_SM4_ECB, &key, cipher.get(), &handle)),
              static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(handle, nullptr);
    const std::vector<bytes> wire = sent();
    ASSERT_EQ(wire.size(), 2U);
    // The destroy command names the key by 6 bytes: 12 34, the container's 00 05 and the key's 00
    // 03.
    EXPECT_EQ(wire[1], (bytes{0x80, 0xC4, 0, 0, 0, 0, 6, 0x12, 0x34, 0x00, 0x05, 0x00, 0x03}));
  }
  cipher_room cipher(64);
  queued[0x78].push_back(cipher_wire(16, 16) + bytes{0x00, 0x03} + k_ok);
  HANDLE handle = nullptr;
  ASSERT_EQ(status(ecc_export_session_key(container, SGD_SM4_ECB, &key, cipher.get(), &handle)),
            static_cast<ULONG>(SAR_OK));
  ASSERT_NE(handle, nullptr);
  // The handle must lead to the id the token gave, since later commands name the key by it.
  EXPECT_EQ(static_cast<frame::gm_sc_key*>(frame::registry().find_gm_handle(handle).object)->key_id,
            3U);
  EXPECT_EQ(cipher.get()->CipherLen, 16U);
}

TEST_F(skf_sm2_wire, import_session_key_follows_the_container_type_and_its_failure) {
  cipher_room wrapped(16);
  wrapped.get()->CipherLen = 16;
  // Counted to the end of C2 rather than as the size of storage, so that length - 1 further down
  // is truly one byte short.
  const auto length = static_cast<ULONG>(offsetof(ECCCIPHERBLOB, Cipher) + 16);
  HANDLE key = nullptr;
  // The type query failing ends the call.
  queued[0x4A].push_back(sw(0x6A88));
  mark();
  EXPECT_NE(
      status(import_session_key(container, SGD_SM4_ECB, wrapped.storage.data(), length, &key)),
      static_cast<ULONG>(SAR_OK));
  // Just the type query went out; no import was tried without knowing the container's type.
  EXPECT_EQ(sent().size(), 1U);
  EXPECT_EQ(key, nullptr);
  // An SM2 container with a 16-byte ciphertext: the token unwraps it, from the wire form.
  queued[0x4A].push_back(bytes{2} + bytes(10, 0) + k_ok);
  // Two type answers and one import answer match the three commands counted below, the import
  // being the last.
  queued[0x4A].push_back(bytes{2} + bytes(10, 0) + k_ok);
  queued[0xA0].push_back(bytes{0x00, 0x07} + k_ok);
  mark();
  ASSERT_EQ(
      status(import_session_key(container, SGD_SM4_ECB, wrapped.storage.data(), length, &key)),
      static_cast<ULONG>(SAR_OK));
  const std::vector<bytes> wire = sent();
  ASSERT_EQ(wire.size(), 3U);
  EXPECT_EQ(bytes(wire[2].begin(), wire[2].begin() + 4), (bytes{0x80, 0xA0, 0x00, 0x00}));
  // 121 is the length of the wire form for 16 bytes of C2: 105 + 16.
  const bytes prefix = bytes{0x12, 0x34, 0x00, 0x05} + be32(SGD_SM4_ECB) + be32(121);
  // The data begins at offset 7, after 4 header bytes and 3 length bytes; the prefix takes 12,
  // which puts the ciphertext at 19.
  EXPECT_EQ(bytes(wire[2].begin() + 7, wire[2].begin() + 19), prefix);
  // The blob is zero apart from CipherLen, so the 256 and the 0x04 are added when the wire form is
  // built, not copied from it.
  EXPECT_EQ(bytes(wire[2].begin() + 19, wire[2].begin() + 24), (bytes{0, 0, 1, 0, 4}));
  EXPECT_EQ(static_cast<frame::gm_sc_key*>(frame::registry().find_gm_handle(key).object)->key_id,
            7U);
  // A wrapped length short of the blob's CipherLen is refused before the import command.
  queued[0x4A].push_back(bytes{2} + bytes(10, 0) + k_ok);
  mark();
  EXPECT_EQ(
      status(import_session_key(container, SGD_SM4_ECB, wrapped.storage.data(), length - 1, &key)),
      static_cast<ULONG>(SAR_INDATALENERR));
  // The one command is the type query, which comes before the length check.
  EXPECT_EQ(sent().size(), 1U);
}

}  // namespace
}  // namespace zq5::skf

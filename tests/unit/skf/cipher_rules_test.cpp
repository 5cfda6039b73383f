// SPDX-License-Identifier: Apache-2.0
// Session keys, ciphers and MACs: the length rules, the pieces on the wire, what stays valid
// after a refusal or a failure, and the bulk channel shared by several keys.
#include <gtest/gtest.h>

#include <thread>

#include "apdu/builders.h"
#include "cipher_fixture.h"
#include "crypto/byte_order.h"
#include "device/device_access.h"
#include "frame/call_frame.h"
#include "skf/application.h"
#include "skf/container.h"
#include "skf/handle_close.h"
#include "skf/mac.h"
#include "skf/pin.h"
#include "skf/symmetric.h"

namespace zq5::skf {
namespace {

using namespace cipher_test;

// Takes session keys through Init, update, Final and one-shot calls on the in-process token and
// compares the results with OpenSSL. Besides the bytes, the tests check reported lengths, error
// codes and, with mark() and sent(), which commands went out. A responder on the token replaces
// chosen answers to play a failing or faulty one. Both fixtures start with the bulk channel; when
// another key's Init takes it, the first key's data go by commands.
constexpr ULONG k_ok = SAR_OK;

// IVLen follows the vector, so a test can pass a wrong length on purpose, and {} means no IV. iv
// must not be longer than the IV array; the other fields stay zero.
BLOCKCIPHERPARAM parameters(const bytes& iv, std::uint32_t padding) {
  BLOCKCIPHERPARAM p{};
  std::copy(iv.begin(), iv.end(), p.IV);
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

// The instruction is the second byte of a command, so each entry needs at least two bytes.
std::vector<std::uint8_t> instructions(const std::vector<bytes>& apdus) {
  std::vector<std::uint8_t> ins;
  ins.reserve(apdus.size());
  for (const bytes& a : apdus) ins.push_back(a[1]);
  return ins;
}

// An independent CBC-MAC: OpenSSL's ECB block by block over the padded data.
bytes cbc_mac(const char* ecb_name, const bytes& key, const bytes& iv, bytes data, bool pad,
              std::size_t block) {
  // 0x80, then zeros up to the block: with blocks of 16, 5 bytes get 0x80 and ten zeros, while a
  // full block gets a whole further one.
  if (pad) {
    data.push_back(0x80);
    while (data.size() % block != 0) data.push_back(0);
  } else {
    // Zeros to the block; no data at all is one zero block.
    data.resize(std::max<std::size_t>((data.size() + block - 1) / block * block, block), 0);
  }
  bytes state = iv.empty() ? bytes(block, 0) : iv;
  for (std::size_t at = 0; at < data.size(); at += block) {
    bytes x(block);
    // CBC by hand: the previous result is mixed into the next block before it is encrypted. The
    // last result, a full block, is the MAC.
    for (std::size_t i = 0; i < block; ++i) x[i] = state[i] ^ data[at + i];
    state = oracle::run(ecb_name, true, key, {}, x, false, block);
  }
  return state;
}

class skf_cipher_rules : public cipher_token {
 protected:
  void SetUp() override { start(true); }
  // Read from the device behind the connection, so the MAC piece counts in the tests follow the
  // token's setting.
  std::uint32_t transfer_block() {
    return device::connection_device(*frame::find_connection(device))->transfer_block();
  }
  const bytes k16 = pattern(16, 0x21);
  const bytes iv16 = pattern(16, 0x41);
};

TEST_F(skf_cipher_rules, worked_examples) {
  // One ECB key serves most steps here. Each new Init drops what the operation before it left,
  // such as the 4 bytes still held after the refused Final.
  HANDLE key = set_key(SGD_SM4_ECB, k16);
  bytes out(64);
  ULONG length = 0;

  // 20 bytes through EncryptUpdate: 16 out, 4 held; the Final needs a block with padding, and
  // is refused without it.
  for (const std::uint32_t padding : {1U, 0U}) {
    SCOPED_TRACE(padding);
    ASSERT_EQ(status(encrypt_init(key, parameters({}, padding))), k_ok);
    const bytes plain = pattern(20, 3);
    // With no output buffer the call only names the length; the next one does the work with
    // exactly that much room.
    ASSERT_EQ(status(encrypt_update(key, plain.data(), 20, nullptr, &length)), k_ok);
    EXPECT_EQ(length, 16U);
    length = 16;
    ASSERT_EQ(status(encrypt_update(key, plain.data(), 20, out.data(), &length)), k_ok);
    EXPECT_EQ(length, 16U);
    mark();
    length = 64;
    if (padding == 1) {
      ASSERT_EQ(status(encrypt_final(key, nullptr, &length)), k_ok);
      EXPECT_EQ(length, 16U);
    } else {
      EXPECT_EQ(status(encrypt_final(key, out.data(), &length)),
                static_cast<ULONG>(SAR_INVALIDPARAMERR));
      EXPECT_TRUE(sent().empty());
    }
  }

  // padded(32): 48 with padding, 32 without.
  const bytes b32 = pattern(32, 5);
  for (const auto& [padding, expected] : {std::pair{1U, 48U}, {0U, 32U}}) {
    ASSERT_EQ(status(encrypt_init(key, parameters({}, padding))), k_ok);
    // The padding adds at least one byte, so 32 bytes, already two whole blocks, grow by a full
    // third one.
    ASSERT_EQ(status(encrypt(key, b32.data(), 32, nullptr, &length)), k_ok);
    EXPECT_EQ(length, expected);
  }

  // DecryptUpdate with padding of 32 bytes passes one block and keeps the last for the Final.
  ASSERT_EQ(status(encrypt_init(key, parameters({}, 1))), k_ok);
  bytes cipher(32);
  length = 32;
  // 20 bytes of plain text become 32 of cipher text, the input of the decryptions below.
  ASSERT_EQ(status(encrypt(key, b32.data(), 20, cipher.data(), &length)), k_ok);
  ASSERT_EQ(length, 32U);
  ASSERT_EQ(status(decrypt_init(key, parameters({}, 1))), k_ok);
  length = 64;
  // An update cannot know whether more input will come, and the last block may hold the padding,
  // so only 16 of the 32 bytes are released.
  ASSERT_EQ(status(decrypt_update(key, cipher.data(), 32, out.data(), &length)), k_ok);
  EXPECT_EQ(length, 16U);
  mark();
  length = 64;
  ASSERT_EQ(status(decrypt_final(key, out.data() + 16, &length)), k_ok);
  // The held block loses 12 bytes of padding. Written behind the first 16, the remaining 4
  // complete the plain text.
  EXPECT_EQ(length, 4U);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 20), bytes(b32.begin(), b32.begin() + 20));
  const std::vector<bytes> finals = sent();
  ASSERT_EQ(finals.size(), 1U);
  EXPECT_EQ(finals[0][1], 0xB2);
  // Bytes 5 and 6 are the low part of the data length: three ids of 2 bytes and one cipher block,
  // 22 in all.
  EXPECT_EQ(crypto::get_be16(&finals[0][5]), 6U + 16U);  // app, cont, key and the last block

  // A Final left with a partial block: refused before anything is sent.
  ASSERT_EQ(status(decrypt_init(key, parameters({}, 0))), k_ok);
  length = 64;
  ASSERT_EQ(status(decrypt_update(key, cipher.data(), 20, out.data(), &length)), k_ok);
  mark();
  length = 64;
  // 20 bytes leave 4 held. Decryption calls this a data length error, while the encrypt Final
  // above answers its own 4 bytes with SAR_INVALIDPARAMERR.
  EXPECT_EQ(status(decrypt_final(key, out.data(), &length)), static_cast<ULONG>(SAR_INDATALENERR));
  EXPECT_TRUE(sent().empty());

  // The IV length: SM4 CBC wants one block and nothing is sent; the vendor CBC values are left
  // to the token.
  HANDLE cbc = set_key(SGD_SM4_CBC, k16);
  HANDLE aes = set_key(ALG_AES128_CBC, k16);
  mark();
  EXPECT_EQ(status(encrypt_init(cbc, parameters(pattern(8, 1), 0))),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_TRUE(sent().empty());
  // The same code as for SM4, but here the token gave it: one 0xA4 went out.
  EXPECT_EQ(status(encrypt_init(aes, parameters(pattern(8, 1), 0))),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(instructions(sent()), std::vector<std::uint8_t>{0xA4});

  // 2500 random bytes in pieces of 1024, 1024 and 452.
  mark();
  bytes random(2500);
  ASSERT_EQ(status(gen_random(device, random.data(), 2500)), k_ok);
  std::vector<unsigned> pieces;
  // The last two bytes of each command are the number of random bytes it asks for.
  for (const bytes& a : sent()) pieces.push_back(crypto::get_be16(&a[a.size() - 2]));
  EXPECT_EQ(pieces, (std::vector<unsigned>{1024, 1024, 452}));
  EXPECT_EQ(status(gen_random(device, nullptr, 4)), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(gen_random(nullptr, random.data(), 4)), static_cast<ULONG>(SAR_INVALIDPARAMERR));

  // MacUpdate in pieces of the transfer block; SKF_Mac without output reports 16, sends nothing.
  BLOCKCIPHERPARAM mac_parameters = parameters(iv16, 1);
  HANDLE mac_handle = nullptr;
  ASSERT_EQ(status(mac_init(key, &mac_parameters, &mac_handle)), k_ok);
  const std::uint32_t block = transfer_block();
  // A full transfer block fits one command; a single byte more takes a second.
  for (const auto& [n, expected] : {std::pair{block, 1U}, {block + 1, 2U}}) {
    const bytes data = pattern(n, 9);
    mark();
    ASSERT_EQ(status(mac_update(mac_handle, data.data(), n)), k_ok);
    EXPECT_EQ(sent().size(), expected);
  }
  mark();
  length = 0;
  ASSERT_EQ(status(mac(mac_handle, b32.data(), 32, nullptr, &length)), k_ok);
  EXPECT_EQ(length, 16U);
  EXPECT_TRUE(sent().empty());

  // Closing the MAC leaves its key on the token and in the registry; the key's own close
  // destroys it.
  mark();
  ASSERT_EQ(status(close_handle(mac_handle)), k_ok);
  EXPECT_TRUE(sent().empty());
  // Encrypting again shows that the key outlived its MAC handle.
  ASSERT_EQ(status(encrypt_init(key, parameters({}, 1))), k_ok);
  length = 64;
  EXPECT_EQ(status(encrypt(key, b32.data(), 16, out.data(), &length)), k_ok);
  mark();
  ASSERT_EQ(status(close_handle(key)), k_ok);
  EXPECT_EQ(instructions(sent()), std::vector<std::uint8_t>{0xC4});
  EXPECT_EQ(status(close_handle(key)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(skf_cipher_rules, set_symm_key_opens_the_reserved_store_once) {
  mark();
  // The first key opens the store with 0x26 and 0x42. The second finds it open and sends only its
  // own 0x12.
  set_key(SGD_SM4_ECB, k16);
  set_key(SGD_SM4_CBC, k16);
  const std::vector<bytes> apdus = sent();
  EXPECT_EQ(instructions(apdus), (std::vector<std::uint8_t>{0x26, 0x42, 0x12, 0x12}));
  const bytes name = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(bytes(apdus[0].begin() + 7, apdus[0].begin() + 15), name);
}

TEST_F(skf_cipher_rules, macs_equal_an_independent_cbc_mac) {
  // The result is a CBC-MAC whatever mode the key's id names, so ECB and CBC ids stand beside the
  // MAC id. The reference takes the ECB cipher because cbc_mac() does the chaining itself.
  const struct {
    std::uint32_t id;
    const char* ecb;
    std::size_t key_length;
    std::size_t block;
  } cases[] = {{SGD_SM4_MAC, "SM4-ECB", 16, 16},
               {SGD_SM4_ECB, "SM4-ECB", 16, 16},
               {ALG_AES256_CBC, "AES-256-ECB", 32, 16},
               {ALG_3DES3_ECB, "DES-EDE3-ECB", 24, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ecb);
    const bytes value = pattern(c.key_length, 0x11);
    HANDLE key = set_key(c.id, value);
    // Nothing, less than a block, exactly one block and many. One block is where the paddings part
    // most: it stays one block with zero filling and becomes two with 0x80.
    for (const std::size_t n : {std::size_t{0}, std::size_t{5}, c.block, std::size_t{5000}}) {
      for (const std::uint32_t padding : {0U, 1U}) {
        SCOPED_TRACE(std::to_string(n) + " bytes, padding " + std::to_string(padding));
        const bytes iv = pattern(c.block, 0x70);
        BLOCKCIPHERPARAM p = parameters(iv, padding);
        HANDLE mac_handle = nullptr;
        ASSERT_EQ(status(mac_init(key, &p, &mac_handle)), k_ok);
        const bytes data = pattern(n, 0x33);
        // Half through MacUpdate, the rest with SKF_Mac.
        ASSERT_EQ(status(mac_update(mac_handle, data.data(), static_cast<ULONG>(n / 2))), k_ok);
        bytes out(16);
        ULONG length = 16;
        ASSERT_EQ(status(mac(mac_handle, data.data() + n / 2, static_cast<ULONG>(n - n / 2),
                             out.data(), &length)),
                  k_ok);
        // Cutting to the reported length makes the comparison check that too: 16 for SM4 and AES,
        // 8 for triple DES.
        out.resize(length);
        EXPECT_EQ(out, cbc_mac(c.ecb, value, iv, data, padding == 1, c.block));
        ASSERT_EQ(status(close_handle(mac_handle)), k_ok);
      }
    }
  }
}

TEST_F(skf_cipher_rules, a_full_key_table_is_refused_and_no_key_is_evicted) {
  std::vector<HANDLE> keys;
  // Eight keys fill the table. Each seed gives another value, so a mix-up between keys shows in
  // the cipher text below.
  for (std::uint8_t i = 0; i < 8; ++i) keys.push_back(set_key(SGD_SM4_ECB, pattern(16, i)));
  HANDLE ninth = nullptr;
  const bytes value = pattern(16, 99);
  EXPECT_EQ(status(set_symm_key(device, value.data(), SGD_SM4_ECB, &ninth)),
            static_cast<ULONG>(SAR_NO_ROOM));
  EXPECT_EQ(ninth, nullptr);
  // Every key still names its own value.
  const bytes plain = pattern(16, 1);
  for (std::uint8_t i = 0; i < 8; ++i) {
    ASSERT_EQ(status(encrypt_init(keys[i], parameters({}, 0))), k_ok);
    bytes out(16);
    ULONG length = 16;
    ASSERT_EQ(status(encrypt(keys[i], plain.data(), 16, out.data(), &length)), k_ok);
    // The reference uses the value each handle was made with, so a key replaced by the refused
    // ninth would show here.
    EXPECT_EQ(out, oracle::run("SM4-ECB", true, pattern(16, i), {}, plain, false, 16));
  }
  // Room made by closing one is used again.
  ASSERT_EQ(status(close_handle(keys[3])), k_ok);
  EXPECT_EQ(status(set_symm_key(device, value.data(), SGD_SM4_ECB, &ninth)), k_ok);
}

TEST_F(skf_cipher_rules, unavailable_and_unknown_algorithms) {
  const struct {
    std::uint32_t id;
    ULONG expected;
  } cases[] = {{SGD_SM1_ECB, SAR_NOTSUPPORTYETERR},
               {SGD_SSF33_CBC, SAR_NOTSUPPORTYETERR},
               {0x2002, SAR_OK},  // an interface alias of 3DES3 CBC
               {0x12345678, SAR_INVALIDPARAMERR}};
  for (const auto& c : cases) {
    HANDLE key = nullptr;
    // set_symm_key is given no length, so the buffer has to cover the key size of whichever
    // algorithm the case names.
    const bytes value = pattern(32, 1);
    EXPECT_EQ(status(set_symm_key(device, value.data(), c.id, &key)), c.expected) << c.id;
    // A handle comes back exactly when the call succeeds.
    EXPECT_EQ(key != nullptr, c.expected == SAR_OK);
  }
}

TEST_F(skf_cipher_rules, a_short_buffer_at_the_final_costs_nothing) {
  HANDLE key = set_key(SGD_SM4_CBC, k16);
  // Two blocks and 5 bytes: the update gives 32 and holds 5, which the Final pads to 16.
  const bytes plain = pattern(37, 4);
  ASSERT_EQ(status(encrypt_init(key, parameters(iv16, 1))), k_ok);
  bytes out(64);
  ULONG length = 64;
  ASSERT_EQ(status(encrypt_update(key, plain.data(), 37, out.data(), &length)), k_ok);
  ASSERT_EQ(length, 32U);
  mark();
  // One byte too few. The call names the 16 it needs and keeps the held bytes, so the retry below
  // finishes the same operation.
  ULONG small = 15;
  EXPECT_EQ(status(encrypt_final(key, out.data() + 32, &small)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(small, 16U);
  EXPECT_TRUE(sent().empty());
  length = 16;
  ASSERT_EQ(status(encrypt_final(key, out.data() + 32, &length)), k_ok);
  out.resize(48);
  EXPECT_EQ(out, oracle::run("SM4-CBC", true, k16, iv16, plain, true, 16));
  // A short buffer on an update buffers nothing either.
  ASSERT_EQ(status(encrypt_init(key, parameters(iv16, 1))), k_ok);
  small = 31;
  EXPECT_EQ(status(encrypt_update(key, plain.data(), 37, out.data(), &small)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(small, 32U);
  length = 64;
  // The one-shot gets all 37 bytes from the start. Had the refused update kept or chained some of
  // them, the result would differ from the reference.
  ASSERT_EQ(status(encrypt(key, plain.data(), 37, out.data(), &length)), k_ok);
  EXPECT_EQ(out, oracle::run("SM4-CBC", true, k16, iv16, plain, true, 16));
}

TEST_F(skf_cipher_rules, answers_of_the_wrong_length_give_no_key_and_no_mac) {
  int answers = 0;
  bytes answer;
  // Answers key imports (0x12) and MAC Finals (0xC2) itself. `answer` is captured by reference, so
  // what the loop assigns is what the next command gets.
  token().responder = [&](std::span<const std::uint8_t> apdu) -> std::optional<bytes> {
    if (apdu[1] != 0x12 && apdu[1] != 0xC2) return std::nullopt;
    ++answers;
    return answer;
  };
  frame::container_object* store = nullptr;
  // A key id is two bytes before the status word; these answers carry one, three and none.
  for (const bytes& bad :
       {bytes{0x01, 0x90, 0x00}, bytes{0x00, 0x01, 0x02, 0x90, 0x00}, bytes{0x90, 0x00}}) {
    answer = bad;
    HANDLE key = nullptr;
    EXPECT_EQ(status(set_symm_key(device, k16.data(), SGD_SM4_ECB, &key)),
              static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(key, nullptr);
    // The reserved store is the first container of the first application, opened by the call
    // itself. A refused answer must leave no key object in it.
    store = frame::find_connection(device)->applications.first()->containers.first();
    EXPECT_EQ(store->keys.size(), 0U);
  }
  EXPECT_EQ(answers, 3);
  token().responder = nullptr;
  HANDLE key = set_key(SGD_SM4_ECB, k16);
  BLOCKCIPHERPARAM p = parameters({}, 1);
  HANDLE mac_handle = nullptr;
  ASSERT_EQ(status(mac_init(key, &p, &mac_handle)), k_ok);
  token().responder = [&](std::span<const std::uint8_t> apdu) -> std::optional<bytes> {
    if (apdu[1] != 0xC2) return std::nullopt;
    // 17 bytes are one more than an SM4 block, while the caller has room for 32: the refusal comes
    // from the answer's length, not from the buffer.
    bytes oversized = pattern(17, 0);
    oversized.insert(oversized.end(), {0x90, 0x00});
    return oversized;
  };
  bytes out(32);
  ULONG length = 32;
  EXPECT_EQ(status(mac_final(mac_handle, out.data(), &length)), static_cast<ULONG>(SAR_FAIL));
}

TEST_F(skf_cipher_rules, a_failed_transfer_ends_the_operation_until_the_next_init) {
  HANDLE key = set_key(SGD_SM4_CBC, k16);
  ASSERT_EQ(status(encrypt_init(key, parameters(iv16, 0))), k_ok);
  // Another key's Init takes the bulk channel, so this key's data go by commands; the token
  // refuses the second of them.
  HANDLE other = set_key(SGD_SM4_CBC, k16);
  ASSERT_EQ(status(encrypt_init(other, parameters(iv16, 0))), k_ok);
  int updates = 0;
  token().responder = [&](std::span<const std::uint8_t> apdu) -> std::optional<bytes> {
    // The counter moves only for 0xA8, as the first condition already settles other commands. The
    // first piece is answered normally, so the failure falls in the middle of the transfer.
    if (apdu[1] != 0xA8 || ++updates != 2) return std::nullopt;
    return bytes{0x6F, 0x00};
  };
  const bytes plain = pattern(8192, 6);
  bytes out(8192);
  ULONG length = 8192;
  EXPECT_EQ(status(encrypt_update(key, plain.data(), 8192, out.data(), &length)),
            static_cast<ULONG>(SAR_FAIL));
  length = 8192;
  // Part of the data has already gone through the token's chain, so continuing would give wrong
  // cipher text. Update and Final both demand a new Init.
  EXPECT_EQ(status(encrypt_update(key, plain.data(), 16, out.data(), &length)),
            static_cast<ULONG>(SAR_NOTINITIALIZEERR));
  length = 8192;
  EXPECT_EQ(status(encrypt_final(key, out.data(), &length)),
            static_cast<ULONG>(SAR_NOTINITIALIZEERR));
  token().responder = nullptr;
  // The new Init starts again from the IV with nothing held, so the full result equals the
  // reference.
  ASSERT_EQ(status(encrypt_init(key, parameters(iv16, 0))), k_ok);
  length = 8192;
  ASSERT_EQ(status(encrypt(key, plain.data(), 8192, out.data(), &length)), k_ok);
  EXPECT_EQ(out, oracle::run("SM4-CBC", true, k16, iv16, plain, false, 16));
}

// A failed update leaves no result behind: the pieces that came back are wiped from a separate
// output, and an input that the output overlaps is still as it was handed in.
TEST_F(skf_cipher_rules, a_failed_update_leaves_no_result_in_the_callers_buffer) {
  HANDLE key = set_key(SGD_SM4_CBC, k16);
  HANDLE other = set_key(SGD_SM4_CBC, k16);
  int updates = 0;
  token().responder = [&](std::span<const std::uint8_t> apdu) -> std::optional<bytes> {
    // Failing at the third update means that two pieces had already come back when the call gave
    // up.
    if (apdu[1] != 0xA8 || ++updates != 3) return std::nullopt;
    return bytes{0x6F, 0x00};
  };
  const bytes plain = pattern(8192, 6);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "apart");
    // The responder acts when the count is exactly 3, so without the reset the second round would
    // pass it by.
    updates = 0;
    ASSERT_EQ(status(encrypt_init(key, parameters(iv16, 0))), k_ok);
    // Another key's Init takes the bulk channel: this key's data go by commands.
    ASSERT_EQ(status(encrypt_init(other, parameters(iv16, 0))), k_ok);
    bytes buffer = plain;
    bytes out(8192, 0xEE);
    BYTE* target = in_place ? buffer.data() : out.data();
    ULONG length = 8192;
    EXPECT_EQ(status(encrypt_update(key, buffer.data(), 8192, target, &length)),
              static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(updates, 3);
    // In place, input and output are the same memory, so the two pieces already received must not
    // show there.
    EXPECT_EQ(buffer, plain);
    if (!in_place) {
      // The whole 8192 bytes are zero, also where no piece had arrived: the 0xEE filling is gone.
      EXPECT_EQ(out, bytes(8192, 0));
    }
  }
}

// A Final with nothing held may be answered with a block by a faulty token: the result has no
// room for it, and nothing is written past the caller's length.
TEST_F(skf_cipher_rules, a_final_answer_longer_than_the_result_is_refused) {
  HANDLE key = set_key(SGD_SM4_ECB, k16);
  token().responder = [&](std::span<const std::uint8_t> apdu) -> std::optional<bytes> {
    // The Finals of both directions, 0xAA and 0xB2, get a full block with a success word.
    if (apdu[1] != 0xAA && apdu[1] != 0xB2) return std::nullopt;
    bytes block = pattern(16, 0x77);
    block.insert(block.end(), {0x90, 0x00});
    return block;
  };
  const bytes plain = pattern(32, 1);
  for (const bool encrypting : {true, false}) {
    SCOPED_TRACE(encrypting ? "encrypt" : "decrypt");
    ASSERT_EQ(status(encrypting ? encrypt_init(key, parameters({}, 0))
                                : decrypt_init(key, parameters({}, 0))),
              k_ok);
    // Twice the size of the result: the second half keeps its 0xEE unless something writes past
    // the stated length.
    bytes out(64, 0xEE);
    ULONG length = 32;
    ASSERT_EQ(status(encrypting ? encrypt_update(key, plain.data(), 32, out.data(), &length)
                                : decrypt_update(key, plain.data(), 32, out.data(), &length)),
              k_ok);
    ASSERT_EQ(length, 32U);
    // The update passed on both whole blocks and there is no padding, so nothing is held and the
    // right result is empty.
    length = 0;
    EXPECT_EQ(status(encrypting ? encrypt_final(key, out.data() + 32, &length)
                                : decrypt_final(key, out.data() + 32, &length)),
              static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(bytes(out.begin() + 32, out.end()), bytes(32, 0xEE));
    // The one-shot alike.
    ASSERT_EQ(status(encrypting ? encrypt_init(key, parameters({}, 0))
                                : decrypt_init(key, parameters({}, 0))),
              k_ok);
    // The data alone use up these 32 bytes, so the extra block has no room in the one-shot either.
    length = 32;
    EXPECT_EQ(status(encrypting ? encrypt(key, plain.data(), 32, out.data(), &length)
                                : decrypt(key, plain.data(), 32, out.data(), &length)),
              static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(bytes(out.begin() + 32, out.end()), bytes(32, 0xEE));
  }
}

TEST_F(skf_cipher_rules, keys_sharing_the_bulk_channel_keep_their_own_chains) {
  const bytes value_a = pattern(16, 1);
  const bytes value_b = pattern(16, 2);
  HANDLE a = set_key(SGD_SM4_CBC, value_a);
  HANDLE b = set_key(SGD_SM4_CBC, value_b);
  const bytes plain = pattern(8192, 3);
  ASSERT_EQ(status(encrypt_init(a, parameters(iv16, 0))), k_ok);
  ASSERT_EQ(status(encrypt_init(b, parameters(iv16, 0))), k_ok);
  bytes out_a;
  bytes out_b;
  // The pieces go a, b, a, b. The second piece of each key must chain from that key's own last
  // cipher block, although the other key has worked in between.
  for (std::size_t at = 0; at < plain.size(); at += 4096) {
    for (auto [key, out] : {std::pair{a, &out_a}, {b, &out_b}}) {
      bytes piece(4096);
      ULONG length = 4096;
      // 4096 bytes are 256 whole blocks, so the output is as long as the input and nothing is
      // held.
      ASSERT_EQ(status(encrypt_update(key, plain.data() + at, 4096, piece.data(), &length)), k_ok);
      out->insert(out->end(), piece.begin(), piece.end());
    }
  }
  EXPECT_EQ(out_a, oracle::run("SM4-CBC", true, value_a, iv16, plain, false, 16));
  EXPECT_EQ(out_b, oracle::run("SM4-CBC", true, value_b, iv16, plain, false, 16));
}

TEST_F(skf_cipher_rules, two_threads_with_two_keys_get_their_own_results) {
  const bytes value_a = pattern(16, 7);
  const bytes value_b = pattern(16, 8);
  HANDLE keys[2] = {set_key(SGD_SM4_CBC, value_a), set_key(SGD_SM4_CBC, value_b)};
  const bytes plain = pattern(std::size_t{64} << 10, 5);
  bytes results[2];
  ULONG codes[2] = {SAR_FAIL, SAR_FAIL};
  // Each thread writes only its own element of results and codes, so they need no lock. A failure
  // is kept as a code and checked after the join.
  auto work = [&](int i) {
    ULONG code = SAR_OK;
    // The results are cleared at the start of a round, so the comparison sees the last one; a
    // failure in an earlier round ends the loop and stays in the code.
    for (int round = 0; round < 6 && code == SAR_OK; ++round) {
      results[i].clear();
      code = frame::framed_call([&] { return encrypt_init(keys[i], parameters(iv16, 1)); });
      // 65536 bytes make eight pieces of 8000 and one of 1536, all whole blocks, so the Final
      // gives just the padding block of 16.
      for (std::size_t at = 0; at < plain.size() && code == SAR_OK; at += 8000) {
        const std::size_t n = std::min<std::size_t>(8000, plain.size() - at);
        bytes piece(n + 16);
        ULONG length = static_cast<ULONG>(piece.size());
        code = frame::framed_call([&] {
          return encrypt_update(keys[i], plain.data() + at, static_cast<ULONG>(n), piece.data(),
                                &length);
        });
        results[i].insert(results[i].end(), piece.begin(), piece.begin() + length);
      }
      bytes last(32);
      ULONG length = 32;
      if (code == SAR_OK)
        code = frame::framed_call([&] { return encrypt_final(keys[i], last.data(), &length); });
      results[i].insert(results[i].end(), last.begin(), last.begin() + length);
    }
    codes[i] = code;
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  // Both threads must have ended before results and codes are read.
  first.join();
  second.join();
  EXPECT_EQ(codes[0], k_ok);
  EXPECT_EQ(codes[1], k_ok);
  EXPECT_EQ(results[0], oracle::run("SM4-CBC", true, value_a, iv16, plain, true, 16));
  EXPECT_EQ(results[1], oracle::run("SM4-CBC", true, value_b, iv16, plain, true, 16));
}

// Keys of an application's own container, rather than the reserved store: a generated key and a
// plain key set from its value, and the command-only decryption that key imports use even where
// a bulk channel exists.
class skf_container_keys : public cipher_token {
 protected:
  // The user PIN given to create_application is verified before the container is created.
  void SetUp() override {
    start(true);
    ASSERT_EQ(status(create_application(device, "KEYS", "12345678", 5, "1234", 5,
                                        SECURE_USER_ACCOUNT, &app)),
              k_ok);
    ULONG retries = 0;
    ASSERT_EQ(status(verify_pin(app, USER_TYPE, "1234", &retries)), k_ok);
    ASSERT_EQ(status(create_container(app, "C", &container)), k_ok);
  }
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
};

TEST_F(skf_container_keys, generated_and_imported_keys_work_and_decrypt_by_commands_skips_bulk) {
  const bytes value = pattern(16, 0x5C);
  const bytes plain = pattern(4096, 3);
  const BLOCKCIPHERPARAM ecb = parameters({}, 0);

  HANDLE imported = nullptr;
  ASSERT_EQ(status(import_plain_session_key(container, value.data(), SGD_SM4_ECB, &imported)),
            k_ok);
  bytes cipher(plain.size());
  ULONG length = static_cast<ULONG>(cipher.size());
  ASSERT_EQ(status(encrypt_init(imported, ecb)), k_ok);
  ASSERT_EQ(status(encrypt(imported, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(),
                           &length)),
            k_ok);
  // The reference works from the value itself, which shows that the import passed the key on
  // unchanged.
  EXPECT_EQ(cipher, oracle::run("SM4-ECB", true, value, {}, plain, false, 16));

  // The command-only path sends the data in cipher commands: one DecryptInit, then DecryptFinal
  // pieces; nothing goes over the bulk channel, which the token would not see as an APDU.
  bytes back(plain.size());
  length = static_cast<ULONG>(back.size());
  ASSERT_EQ(status(decrypt_init(imported, ecb)), k_ok);
  // Set after decrypt_init, so only commands sent by the decryption call are looked at.
  mark();
  ASSERT_EQ(status(decrypt_by_commands(imported, cipher.data(), static_cast<ULONG>(cipher.size()),
                                       back.data(), &length)),
            k_ok);
  EXPECT_EQ(length, plain.size());
  EXPECT_EQ(back, plain);
  // Sums whole commands, headers included, so the total exceeds the cipher text when the data went
  // this way. Over the bulk channel hardly anything would be counted.
  std::size_t carried = 0;
  for (const bytes& a : sent()) {
    EXPECT_TRUE(a[1] == 0xB0 || a[1] == 0xB2) << std::hex << int{a[1]};
    carried += a.size();
  }
  EXPECT_GT(carried, cipher.size());

  // A generated key stays on the token: what it encrypts, it decrypts, by either path.
  HANDLE generated = nullptr;
  ASSERT_EQ(status(generate_key(container, SGD_SM4_CBC, &generated)), k_ok);
  const BLOCKCIPHERPARAM cbc = parameters(pattern(16, 0x70), 1);
  bytes sealed(plain.size() + 16);
  length = static_cast<ULONG>(sealed.size());
  ASSERT_EQ(status(encrypt_init(generated, cbc)), k_ok);
  ASSERT_EQ(status(encrypt(generated, plain.data(), static_cast<ULONG>(plain.size()), sealed.data(),
                           &length)),
            k_ok);
  // 4096 is a multiple of 16, so the padding adds a full block.
  ASSERT_EQ(length, plain.size() + 16);
  // The value of a generated key is not known here, so there is no reference to compare with: the
  // first block must differ from the plain text, and decryption must restore it all.
  EXPECT_NE(bytes(sealed.begin(), sealed.begin() + 16), bytes(plain.begin(), plain.begin() + 16));
  for (const bool by_commands : {false, true}) {
    bytes opened(sealed.size());
    ULONG opened_length = static_cast<ULONG>(opened.size());
    ASSERT_EQ(status(decrypt_init(generated, cbc)), k_ok);
    // Both functions share a signature, so one loop body tries either path. length keeps the
    // sealed size, as the result's length goes to opened_length.
    const auto run = by_commands ? decrypt_by_commands : decrypt;
    ASSERT_EQ(status(run(generated, sealed.data(), length, opened.data(), &opened_length)), k_ok);
    opened.resize(opened_length);
    EXPECT_EQ(opened, plain) << "by commands: " << by_commands;
  }

  // Two keys in one container are two token keys; closing one leaves the other working.
  ASSERT_EQ(status(close_handle(imported)), k_ok);
  // Set again to the room in the buffer; 16 bytes with padding will need 32.
  length = static_cast<ULONG>(sealed.size());
  ASSERT_EQ(status(encrypt_init(generated, cbc)), k_ok);
  EXPECT_EQ(status(encrypt(generated, plain.data(), 16, sealed.data(), &length)), k_ok);
  EXPECT_EQ(status(import_plain_session_key(container, nullptr, SGD_SM4_ECB, &imported)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // A live handle of the wrong kind: the cast satisfies the compiler, but an application is
  // refused where a container is expected.
  EXPECT_EQ(status(generate_key(reinterpret_cast<HCONTAINER>(app), SGD_SM4_ECB, &generated)),
            static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

}  // namespace
}  // namespace zq5::skf

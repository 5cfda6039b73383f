// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app_wire.h"
#include "device/device_access.h"
#include "skf/digest.h"

namespace zq5::skf {
namespace {

using namespace test_wire;

// The recommended SM2 curve of GB/T 32918.5: a, b, xG, yG, written out here apart from every
// other copy in the tree.
const char* const k_curve_hex =
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
    "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
    "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
    "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

// Takes two digits per byte, so "09F9" gives 09 F9. A single digit left at the end is dropped, and
// the bound is written as i + 1 so that an empty string does not wrap below zero.
bytes from_hex(const std::string& hex) {
  bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The buffer starts at OpenSSL's largest digest size and is cut to the length reported, so the
// result's size can be compared along with its bytes.
bytes openssl_hash(const char* name, const bytes& data) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(
      EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr), 1);
  out.resize(n);
  return out;
}

// ENTL || ID || a || b || xG || yG || xA || yA.
bytes z_input(const bytes& id, const bytes& x, const bytes& y) {
  // The ID's length goes in as bits, high byte first: 16 bytes are 128 bits, sent as 00 80, and
  // 830 bytes are 6640 bits, sent as 19 F0.
  const auto entl = static_cast<std::uint16_t>(id.size() * 8);
  return bytes{static_cast<std::uint8_t>(entl >> 8), static_cast<std::uint8_t>(entl)} + id +
         from_hex(k_curve_hex) + x + y;
}

// The coordinates are right-aligned in their fields: 32 zero bytes stay in front of the 32 copied.
// Both x and y must hold at least 32 bytes, as the copy does not check. The bit length can be set
// apart from the data, to see what the library makes of it.
ECCPUBLICKEYBLOB key_blob(const bytes& x, const bytes& y, ULONG bits = 256) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = bits;
  std::memcpy(blob.XCoordinate + 32, x.data(), 32);
  std::memcpy(blob.YCoordinate + 32, y.data(), 32);
  return blob;
}

const bytes k_x = from_hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
const bytes k_y = from_hex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
const bytes k_id16 = text("1234567812345678");

// Compares the exact commands that go out. Replies are scripted per instruction byte in queued,
// and sent() gives the commands since the last mark(), so each test marks after its preparations
// and before the calls it looks at.
class skf_digests : public app_wire {
 protected:
  void SetUp() override {
    app_wire::SetUp();
    // Taken from the connection, so that the boundary cases follow the limit the library itself
    // works with.
    block = frame::find_connection(device)->max_command_data;
    // Leaves the commands of the set-up out of the first sent().
    mark();
  }
  // Starts a session that must succeed; an empty ID is passed as a null pointer with length 0. The
  // library allows one unfinished session per device, so end or remove the previous one before
  // calling this again.
  HANDLE init(ULONG alg, const ECCPUBLICKEYBLOB* key = nullptr, const bytes& id = {}) {
    HANDLE h = nullptr;
    EXPECT_EQ(status(digest_init(device, alg, key, id.empty() ? nullptr : id.data(),
                                 static_cast<ULONG>(id.size()), &h)),
              static_cast<ULONG>(SAR_OK));
    return h;
  }
  std::size_t block = 0;
};

TEST_F(skf_digests, init_sends_the_token_code_and_sizes_need_no_command) {
  HANDLE h = init(SGD_SHA256);
  // The last header byte is the token's own code for the algorithm: 03 for SHA-256 here, 01 for
  // SM3 in the tests below.
  EXPECT_EQ(sent(), (std::vector<bytes>{{0x80, 0xB4, 0x00, 0x03}}));
  mark();
  ULONG length = 0;
  // A null buffer asks only for the length. It comes from the algorithm, without a command, and
  // the session stays open.
  ASSERT_EQ(status(digest_final(h, nullptr, &length)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(length, 32U);
  EXPECT_TRUE(sent().empty());

  // Every accepted identifier answers a length a buffer can be made for.
  const struct {
    ULONG alg;
    ULONG length;
  } sizes[] = {{SGD_SM3, 32}, {SGD_SHA1, 20}, {0x80, 64}, {0x81, 16}, {0x82, 64}, {0x83, 64}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.alg);
    // Closed unfinished: the device is free for the next session.
    ASSERT_TRUE(frame::find_connection(device)->digests.remove(
        static_cast<frame::gm_sc_digest*>(frame::registry().find_gm_handle(h).object)));
    HANDLE next = init(s.alg);
    mark();
    length = 0;
    ASSERT_EQ(status(digest(next, nullptr, 0, nullptr, &length)), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, s.length);
    EXPECT_TRUE(sent().empty());
    // The session just opened was only asked for its size, so it is still unfinished; the next
    // round removes it before starting its own.
    h = next;
  }
  mark();
  HANDLE unused = nullptr;
  // 0x03 is refused even though it is the code sent for SHA-256: callers must pass the library's
  // identifiers, not the token's.
  EXPECT_EQ(status(digest_init(device, 0x05, nullptr, nullptr, 0, &unused)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(status(digest_init(device, 0x03, nullptr, nullptr, 0, &unused)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(
      status(digest_init(reinterpret_cast<DEVHANDLE>(0x77), SGD_SM3, nullptr, nullptr, 0, &unused)),
      static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_TRUE(sent().empty());
}

// The choice turns on the block size. A shorter message goes out whole with B6, while one of
// exactly a block already takes the other path, B8 for each piece and BA to finish. For 2 * block
// + 1 bytes the pieces are block, block and 1.
TEST_F(skf_digests, messages_go_in_one_command_below_the_block_and_in_pieces_from_it_on) {
  const struct {
    std::size_t length;
    std::vector<std::size_t> updates;  // none: one "Digest"
  } cases[] = {
      {0, {}},
      {block - 1, {}},
      {block, {block}},
      {2 * block + 1, {block, block, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    HANDLE h = init(SGD_SM3);
    const bytes message(c.length, 0x61);
    // The hash is scripted for whichever command ends the session, B6 for one command and BA after
    // pieces.
    queued[c.updates.empty() ? 0xB6 : 0xBA].push_back(bytes(32, 0xAB) + k_ok);
    mark();
    // The buffer is larger than the hash, so the length must come back as 32 and not stay at 40.
    bytes hash(40, 0);
    ULONG length = static_cast<ULONG>(hash.size());
    ASSERT_EQ(
        status(digest(h, message.data(), static_cast<ULONG>(message.size()), hash.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, 32U);
    EXPECT_EQ(bytes(hash.begin(), hash.begin() + 32), bytes(32, 0xAB));
    const std::vector<bytes> wire = sent();
    if (c.updates.empty()) {
      ASSERT_EQ(wire.size(), 1U);
      EXPECT_EQ(bytes(wire[0].begin(), wire[0].begin() + 4), (bytes{0x80, 0xB6, 0, 0}));
      // With data the command is 4 header bytes, 3 for the length, the message and 2 for the
      // expected answer. An empty message leaves out the data and its length, and 4 + 3 bytes
      // remain.
      EXPECT_EQ(wire[0].size(), c.length == 0 ? 7U : 7U + c.length + 2U);
    } else {
      ASSERT_EQ(wire.size(), c.updates.size() + 1);
      for (std::size_t i = 0; i < c.updates.size(); ++i) {
        EXPECT_EQ(bytes(wire[i].begin(), wire[i].begin() + 4), (bytes{0x80, 0xB8, 0, 0}));
        // A piece expects no answer data, so the two bytes at the end of the B6 form are missing
        // here.
        EXPECT_EQ(wire[i].size(), 7 + c.updates[i]);
      }
      EXPECT_EQ(wire.back(), (bytes{0x80, 0xBA, 0, 0, 0, 0, 0}));
    }
    frame::find_connection(device)->digests.remove_if(
        [](const frame::gm_sc_digest&) { return true; });
  }
}

// The buffer's size is checked before anything is sent. Once the token had finished the hash it
// could not be asked for again, so a late check would cost the caller the result.
TEST_F(skf_digests, a_small_buffer_loses_neither_the_hash_nor_the_session) {
  HANDLE h = init(SGD_SM3);
  const bytes part(100, 0x62);
  ASSERT_EQ(status(digest_update(h, part.data(), 100)), static_cast<ULONG>(SAR_OK));
  mark();
  bytes hash(32, 0xEE);
  ULONG length = 16;
  EXPECT_EQ(status(digest_final(h, hash.data(), &length)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 32U);
  // One byte short is refused as well, and on the one-call path too, in spite of the data already
  // given to the session.
  length = 31;
  EXPECT_EQ(status(digest(h, part.data(), 100, hash.data(), &length)),
            static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 32U);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(hash, bytes(32, 0xEE));
  // The session goes on and ends with its hash.
  queued[0xBA].push_back(bytes(32, 0x5C) + k_ok);
  length = 32;
  ASSERT_EQ(status(digest_final(h, hash.data(), &length)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(hash, bytes(32, 0x5C));
  // A hash of the wrong length for the algorithm is no hash.
  h = init(SGD_SHA1);
  // The token answers 32 bytes where SHA-1 has 20. The buffer would hold them, but the length has
  // to match the algorithm and not just fit.
  queued[0xBA].push_back(bytes(32, 0x5C) + k_ok);
  length = 32;
  EXPECT_EQ(status(digest_final(h, hash.data(), &length)), static_cast<ULONG>(SAR_FAIL));
  // This start succeeds without closing the last session, so a final that failed on a bad answer
  // has still ended it.
  h = init(SGD_SHA1);
  // A good status word with no hash before it must not count as success.
  queued[0xB6].push_back(k_ok);
  length = 32;
  EXPECT_EQ(status(digest(h, part.data(), 1, hash.data(), &length)), static_cast<ULONG>(SAR_FAIL));
}

TEST_F(skf_digests, one_session_at_a_time_per_device) {
  HANDLE first = init(SGD_SM3);
  mark();
  HANDLE second = nullptr;
  EXPECT_EQ(status(digest_init(device, SGD_SHA1, nullptr, nullptr, 0, &second)),
            static_cast<ULONG>(SAR_HASHOBJERR));
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(sent().empty());
  // Once the first has ended, a second starts; the first can no longer reach the token.
  queued[0xB6].push_back(bytes(32, 1) + k_ok);
  bytes hash(32);
  ULONG length = 32;
  // Message and result share one buffer here, so the input has to be read before the hash is
  // written over it.
  ASSERT_EQ(status(digest(first, hash.data(), 1, hash.data(), &length)),
            static_cast<ULONG>(SAR_OK));
  second = init(SGD_SHA1);
  mark();
  // The old handle is still known, so the answer is SAR_FAIL and not a handle error. Had the
  // update gone out, its data would have landed in the second session, the one now running on the
  // token.
  EXPECT_EQ(status(digest_update(first, hash.data(), 1)), static_cast<ULONG>(SAR_FAIL));
  length = 32;
  EXPECT_EQ(status(digest_final(first, hash.data(), &length)), static_cast<ULONG>(SAR_FAIL));
  EXPECT_TRUE(sent().empty());
  // Closing an unfinished session frees the device for the next.
  ASSERT_EQ(frame::find_connection(device)->digests.remove(
                static_cast<frame::gm_sc_digest*>(frame::registry().find_gm_handle(second).object)),
            true);
  init(SGD_SHA256);
  // A null handle, unlike that of an ended session, is reported as an invalid handle.
  EXPECT_EQ(status(digest_update(nullptr, hash.data(), 1)),
            static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(skf_digests, a_signer_key_and_id_go_in_the_init_on_new_firmware) {
  const ECCPUBLICKEYBLOB key = key_blob(k_x, k_y, 512);  // sent as 256
  init(SGD_SM3, &key, k_id16);
  // The data is 88 bytes long: the bit length 00 00 01 00 (256), 32 bytes each for x and y, the
  // ID's length in 4 bytes and the 16 bytes of ID, so 4 + 64 + 4 + 16. The blob said 512 bits,
  // which does not reach the token.
  EXPECT_EQ(sent(), (std::vector<bytes>{bytes{0x80, 0xB4, 0x00, 0x01, 0x00, 0x00, 88, 0, 0, 1, 0} +
                                        k_x + k_y + bytes{0, 0, 0, 16} + k_id16}));
  // The ID only goes with SM3 and a key.
  mark();
  frame::find_connection(device)->digests.remove_if(
      [](const frame::gm_sc_digest&) { return true; });
  // With another algorithm the key and ID are dropped without an error, and the start looks like
  // one without them.
  init(SGD_SHA256, &key, k_id16);
  EXPECT_EQ(sent(), (std::vector<bytes>{{0x80, 0xB4, 0x00, 0x03}}));

  HANDLE h = nullptr;
  const bytes id831(831, 'i');
  // Removes the open session first, as otherwise the calls below could be refused for that reason
  // and not for their arguments.
  frame::find_connection(device)->digests.remove_if(
      [](const frame::gm_sc_digest&) { return true; });
  mark();
  // One byte over the limit: an ID of 830 bytes is still accepted in the test against the card OS
  // below.
  EXPECT_EQ(status(digest_init(device, SGD_SM3, &key, id831.data(), 831, &h)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // A null ID is fine only with length 0; a length without a pointer is refused.
  EXPECT_EQ(status(digest_init(device, SGD_SM3, &key, nullptr, 4, &h)),
            static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_TRUE(sent().empty());
}

// Firmware below 1.82: the host builds the Z input and the token hashes it.
class skf_digests_old_firmware : public skf_digests,
                                 public ::testing::WithParamInterface<std::pair<int, int>> {
 protected:
  // The pair is the major and minor version byte the token reports. The minor is a plain number,
  // so 0x52 is 82.
  vtoken::target_config token_config() const override {
    vtoken::target_config config;
    config.hardware.fw_major = static_cast<std::uint8_t>(GetParam().first);
    config.hardware.fw_minor = static_cast<std::uint8_t>(GetParam().second);
    return config;
  }
};

TEST_P(skf_digests_old_firmware, the_host_sends_the_z_input_and_then_z) {
  // The major version counts first: 2.0 is new although its minor is below 82.
  const bool old = GetParam().first == 1 && GetParam().second < 0x52;
  const ECCPUBLICKEYBLOB key = key_blob(k_x, k_y);
  const bytes z = bytes(32, 0x7A);
  queued[0xBA].push_back(z + k_ok);
  init(SGD_SM3, &key, k_id16);
  const std::vector<bytes> wire = sent();
  if (!old) {
    ASSERT_EQ(wire.size(), 1U);
    // On new firmware everything fits in the start command: 7 bytes of header and length, 68 of
    // bit length and coordinates, 4 of ID length and 16 of ID.
    EXPECT_EQ(wire[0].size(), 7U + 68U + 4U + 16U);
    return;
  }
  const bytes input = z_input(k_id16, k_x, k_y);
  // 2 bytes of ENTL, 16 of ID, 4 * 32 = 128 of curve constants and 2 * 32 = 64 of key.
  ASSERT_EQ(input.size(), 210U);
  // Two sessions on the token for one of the caller's: the first hashes the Z input and is
  // finished to get Z, the second starts over and takes Z as its first 32 bytes. The caller's
  // message then follows directly, which gives SM3 of Z and the message.
  EXPECT_EQ(wire, (std::vector<bytes>{{0x80, 0xB4, 0x00, 0x01},
                                      bytes{0x80, 0xB8, 0, 0, 0, 0, 210} + input,
                                      {0x80, 0xBA, 0, 0, 0, 0, 0},
                                      {0x80, 0xB4, 0x00, 0x01},
                                      bytes{0x80, 0xB8, 0, 0, 0, 0, 32} + z}));
  // A Z of the wrong length starts no session.
  frame::find_connection(device)->digests.remove_if(
      [](const frame::gm_sc_digest&) { return true; });
  // The first session ends with 20 bytes where SM3 has 32, and the start must fail without giving
  // out a handle, or the caller would hash a message with no valid Z before it.
  queued[0xBA].push_back(bytes(20, 1) + k_ok);
  HANDLE h = nullptr;
  EXPECT_EQ(status(digest_init(device, SGD_SM3, &key, k_id16.data(), 16, &h)),
            static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(h, nullptr);
}

// The firmware version comes from the record read at the connection, and is read again only
// for a connection bound anew (another token may be behind it).
TEST_P(skf_digests_old_firmware, the_firmware_is_read_once_per_binding) {
  const bool old = GetParam().first == 1 && GetParam().second < 0x52;
  const ECCPUBLICKEYBLOB key = key_blob(k_x, k_y);
  frame::device_connection& connection = *frame::find_connection(device);
  const auto clear = [&] {
    connection.digests.remove_if([](const frame::gm_sc_digest&) { return true; });
  };
  // Counts the commands with instruction 04, which read the device record.
  const auto device_reads = [this] {
    const std::vector<bytes> wire = sent();
    return std::count_if(wire.begin(), wire.end(), [](const bytes& a) { return a[1] == 0x04; });
  };
  // Only the step that binds again costs a read, and the step after it costs none, so the version
  // read is kept for that binding.
  const struct {
    bool rebind;
    long reads;
  } steps[] = {{false, 0}, {false, 0}, {true, 1}, {false, 0}};
  for (const auto& step : steps) {
    // Binding to the same device is enough to drop the version known so far. It happens before
    // mark(), so the one read counted afterwards was made by the start of the session and not by
    // the binding.
    if (step.rebind) device::bind_device(connection, device::connection_device(connection));
    clear();
    mark();
    // Only the host path finishes a hash during the start. On new firmware the reply would stay in
    // the queue.
    if (old) queued[0xBA].push_back(bytes(32, 0x7A) + k_ok);
    init(SGD_SM3, &key, k_id16);
    EXPECT_EQ(device_reads(), step.reads);
    // The Z input path ends on the update of Z, the token's own on its init.
    const std::vector<bytes> wire = sent();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back()[1], old ? 0xB8 : 0xB4);
  }
}

// 81 is the last minor version on the host path and 0x52 the first off it; 2.0 and 1.0 show that a
// minor of 0 means different things under the two majors.
INSTANTIATE_TEST_SUITE_P(firmware, skf_digests_old_firmware,
                         ::testing::Values(std::pair{1, 81}, std::pair{1, 0x52}, std::pair{2, 0},
                                           std::pair{1, 0}));

// The library against the card OS, with OpenSSL as the oracle.
class skf_digests_on_token : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  // The version has to be in the configuration before the connection, which reads the device
  // record the library takes it from.
  void SetUp() override {
    vtoken::target_config config;
    config.hardware.fw_major = static_cast<std::uint8_t>(GetParam().first);
    config.hardware.fw_minor = static_cast<std::uint8_t>(GetParam().second);
    token = &tokens.add("Q5DGST01", config);
    ASSERT_EQ(frame::to_status(connect_dev("Q5DGST01", &device)), static_cast<ULONG>(SAR_OK));
    block = frame::find_connection(device)->max_command_data;
  }
  // A whole message through one start and one digest call. The 64 bytes are room for the longest
  // hash, SHA-512, and are cut to the length reported. Failures are only recorded, so the
  // comparison at the caller then fails as well.
  bytes one_shot(ULONG alg, const bytes& message, const ECCPUBLICKEYBLOB* key = nullptr,
                 const bytes& id = {}) {
    HANDLE h = nullptr;
    EXPECT_EQ(status(digest_init(device, alg, key, id.empty() ? nullptr : id.data(),
                                 static_cast<ULONG>(id.size()), &h)),
              static_cast<ULONG>(SAR_OK));
    bytes hash(64);
    auto length = static_cast<ULONG>(hash.size());
    EXPECT_EQ(
        status(digest(h, message.data(), static_cast<ULONG>(message.size()), hash.data(), &length)),
        static_cast<ULONG>(SAR_OK));
    hash.resize(length);
    return hash;
  }

  test::inproc_tokens tokens;
  test::inproc_token* token = nullptr;
  DEVHANDLE device = nullptr;
  std::size_t block = 0;
};

TEST_P(skf_digests_on_token, hashes_equal_openssl_at_every_boundary) {
  const struct {
    ULONG alg;
    const char* name;
  } algs[] = {{SGD_SM3, "SM3"}, {SGD_SHA1, "SHA1"}, {SGD_SHA256, "SHA256"}, {0x80, "SHA512"},
              {0x81, "MD5"},    {0x82, "SHA384"},   {0x83, "SHA224"}};
  // The lengths lie around the switch from one command to pieces, with 1 MiB added for a long run
  // of pieces.
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, std::size_t{1} << 20}) {
    bytes message(length);
    // Neighbouring bytes differ (7, 38, 69 and so on), so data shifted within a piece changes the
    // hash, which a message of one repeated byte would hide.
    for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (const auto& a : algs) {
      // The long message runs only for SM3, SHA-1 and SHA-256; the identifiers from 0x80 on stop
      // at block + 1.
      if (length == (std::size_t{1} << 20) && a.alg > SGD_SHA256) continue;
      SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(length));
      EXPECT_EQ(one_shot(a.alg, message), openssl_hash(a.name, message));
    }
  }
  // In parts: the same hash.
  const bytes message(3 * block + 17, 0x33);
  HANDLE h = nullptr;
  ASSERT_EQ(status(digest_init(device, SGD_SHA256, nullptr, nullptr, 0, &h)),
            static_cast<ULONG>(SAR_OK));
  // The caller's parts need not match the token's block size. The last part is whatever remains,
  // so the loop does not read past the message.
  for (std::size_t at = 0; at < message.size(); at += 700) {
    const std::size_t n = std::min<std::size_t>(700, message.size() - at);
    ASSERT_EQ(status(digest_update(h, message.data() + at, static_cast<ULONG>(n))),
              static_cast<ULONG>(SAR_OK));
  }
  bytes hash(32);
  ULONG length = 32;
  ASSERT_EQ(status(digest_final(h, hash.data(), &length)), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(hash, openssl_hash("SHA256", message));
}

// Checks the result and the path taken to it. The expected hash is built entirely on the test's
// side, from its own Z input and OpenSSL's SM3, so it does not depend on the library's copy of the
// curve.
TEST_P(skf_digests_on_token, the_sm2_signature_digest_is_sm3_of_z_and_the_message) {
  // A real SM2 key from OpenSSL.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ASSERT_NE(pkey, nullptr);
  BIGNUM* bx = nullptr;
  BIGNUM* by = nullptr;
  // OpenSSL allocates the two numbers because the pointers are null, and they are the test's to
  // free.
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &bx), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &by), 1);
  bytes x(32);
  bytes y(32);
  // The padded form is needed because a coordinate may begin with zero bytes. The plain conversion
  // would leave those out, and the rest would sit one or more places too far left.
  ASSERT_EQ(BN_bn2binpad(bx, x.data(), 32), 32);
  ASSERT_EQ(BN_bn2binpad(by, y.data(), 32), 32);
  BN_free(bx);
  BN_free(by);
  EVP_PKEY_free(pkey);
  const ECCPUBLICKEYBLOB key = key_blob(x, y);
  const bool old = GetParam().first == 1 && GetParam().second < 0x52;

  // 14 bytes of text and two full blocks, so the message goes out in pieces and Z has to stay
  // ahead of all of them.
  const bytes message = text("message digest") + bytes(2 * block, 0x4D);
  // The longest ID gives a Z input of 2 + 830 + 128 + 64 = 1024 bytes, which the check below still
  // expects in a single command.
  for (const bytes& id : {k_id16, text("A"), bytes(830, 'L')}) {
    SCOPED_TRACE(id.size());
    const std::size_t before = token->apdus.size();
    const bytes z = openssl_hash("SM3", z_input(id, x, y));
    EXPECT_EQ(one_shot(SGD_SM3, message, &key, id), openssl_hash("SM3", z + message));
    // The host path is the one the firmware calls for, with the Z input as it must be.
    bool sent_input = false;
    // Starts at the count taken before this round, so that commands of an earlier ID are not
    // looked at.
    for (std::size_t i = before; i < token->apdus.size(); ++i) {
      const bytes& a = token->apdus[i];
      if (a[1] == 0xB8 && bytes(a.begin() + 7, a.end()) == z_input(id, x, y)) sent_input = true;
    }
    // This works in both directions: new firmware must not be sent the Z input, even though the
    // hash would come out the same.
    EXPECT_EQ(sent_input, old);
  }
}

INSTANTIATE_TEST_SUITE_P(firmware, skf_digests_on_token,
                         ::testing::Values(std::pair{1, 81}, std::pair{1, 0x52}, std::pair{2, 0}));

}  // namespace
}  // namespace zq5::skf

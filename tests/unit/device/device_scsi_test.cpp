// SPDX-License-Identifier: Apache-2.0
// The mass-storage device class's vendor operations (maximum transfer, mode byte, bulk cipher
// transfer) end to end against an in-process virtual token, and exactly on the wire against a
// scripted channel.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zelvar_q5/skf_types.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_access.h"
#include "device/device_winscsi.h"
#include "frame/filters.h"
#include "inproc_tokens.h"

namespace zq5::device {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 11);
  return out;
}

// Whole blocks through OpenSSL, the oracle for the token's ciphertexts.
bytes openssl_cipher(const char* name, bool encrypt, const bytes& key, const bytes& iv,
                     const bytes& in) {
  bytes out(in.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  int n = 0;
  int tail = 0;
  const bool ok =
      ctx != nullptr && cipher != nullptr &&
      EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                         nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error(std::string(name) + " not available");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// One request as the token saw it.
struct seen_request {
  std::uint8_t op;   // command block byte 0
  std::uint8_t sub;  // byte 1
  cable::direction dir;
  std::uint32_t length;
  std::uint8_t status;
  bool operator==(const seen_request&) const = default;
};

constexpr auto k_out = cable::direction::out;
constexpr auto k_in = cable::direction::in;
constexpr std::uint8_t k_good = cable::k_scsi_good;
constexpr std::uint8_t k_refused = cable::k_scsi_check_condition;

class device_scsi : public ::testing::Test {
 protected:
  // Plugs in a token, finds and opens it as discovery does; the requests of discovery and
  // opening are not recorded.
  device_base* open_token(vtoken::target_config config = {}) {
    token_ = &tokens_.add("Q5BULK", config);
    if (count_devices(frame::device_filter) != 1) return nullptr;
    const std::vector<listed_device> listed = snapshot_devices(k_any_state);
    device_base* device = listed.empty() ? nullptr : listed.front().device;
    if (device == nullptr || open_device(device) != 0) return nullptr;
    token_->target->set_request_observer(
        [this](const cable::scsi_request& r, const cable::scsi_reply& reply) {
          seen_.push_back({r.cdb[0], r.cdb[1], r.dir, r.transfer_length, reply.status});
        });
    return device;
  }
  // A token with a bulk key armed, cipher mode on, its maximum transfer known to the device.
  device_base* ready_token(std::uint32_t algorithm, const bytes& key, const bytes& iv,
                           vtoken::target_config config = {}) {
    device_base* device = open_token(config);
    if (device == nullptr) return nullptr;
    std::uint32_t max_transfer = 0;
    if (device->query_max_transfer(&max_transfer) != 0 || device->set_mode(1) != 0) return nullptr;
    if (!token_->target->os().bulk().arm(algorithm, key, iv)) return nullptr;
    seen_.clear();
    return device;
  }
  // sector_io with an output buffer of the data's size; the output, or nothing on failure.
  static int sector_io(device_base* device, std::uint32_t algorithm, std::uint8_t direction,
                       const bytes& data, bytes& output) {
    output.assign(data.size() + 7, 0xCC);
    std::uint32_t length = 0;
    const int result =
        device->sector_io(algorithm, direction, data.data(),
                          static_cast<std::uint32_t>(data.size()), output.data(), &length);
    output.resize(result == 0 ? length : 0);
    return result;
  }

  test::inproc_tokens tokens_;
  test::inproc_token* token_ = nullptr;
  std::vector<seen_request> seen_;
  const bytes key_ = pattern(16, 0x21);
  const bytes iv_ = pattern(16, 0x87);
};

TEST_F(device_scsi, query_max_transfer_reads_the_token_setting) {
  vtoken::target_config config;
  config.max_transfer = 0x00012A00;  // 76288: every byte of the answer counts
  device_base* device = open_token(config);
  ASSERT_NE(device, nullptr);
  std::uint32_t value = 0;
  ASSERT_EQ(device->query_max_transfer(&value), 0);
  EXPECT_EQ(value, 0x00012A00u);
  EXPECT_EQ(seen_, (std::vector<seen_request>{{0xF9, 0x00, k_in, 4, k_good}}));
  EXPECT_EQ(device->query_max_transfer(nullptr), 2);
}

TEST_F(device_scsi, set_mode_sends_the_mode_byte_without_data) {
  device_base* device = open_token();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->set_mode(1), 0);
  EXPECT_EQ(token_->target->mode(), vtoken::k_cipher_mode_on);
  EXPECT_EQ(device->set_mode(0), 0);
  EXPECT_EQ(token_->target->mode(), vtoken::k_cipher_mode_off);
  EXPECT_EQ(device->set_mode(7), 1);  // the token knows only off and on
  EXPECT_EQ(token_->target->mode(), vtoken::k_cipher_mode_off);
  const std::vector<seen_request> expected = {
      {0xFB, 1, k_out, 0, k_good}, {0xFB, 0, k_out, 0, k_good}, {0xFB, 7, k_out, 0, k_refused}};
  EXPECT_EQ(seen_, expected);
}

TEST_F(device_scsi, sector_io_moves_whole_sectors_and_returns_the_callers_length) {
  device_base* device = ready_token(SGD_SM4_ECB, key_, {});
  ASSERT_NE(device, nullptr);
  const bytes plain = pattern(16, 0x01);
  bytes output;
  ASSERT_EQ(sector_io(device, SGD_SM4_ECB, 1, plain, output), 0);
  EXPECT_EQ(output, openssl_cipher("SM4-ECB", true, key_, {}, plain));
  const std::vector<seen_request> one_sector = {{0xFF, 0x01, k_out, 512, k_good},
                                                {0xFF, 0x02, k_in, 512, k_good}};
  EXPECT_EQ(seen_, one_sector);

  // One byte also takes a whole sector, but the token refuses it: not a whole cipher block.
  seen_.clear();
  EXPECT_EQ(sector_io(device, SGD_SM4_ECB, 1, bytes(1, 0x42), output), 1);
  EXPECT_EQ(seen_, (std::vector<seen_request>{{0xFF, 0x01, k_out, 512, k_refused}}));
}

TEST_F(device_scsi, sector_io_above_the_maximum_transfer_fails_before_any_request) {
  vtoken::target_config config;
  config.max_transfer = 1024;
  device_base* device = open_token(config);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(token_->target->os().bulk().arm(SGD_SM4_ECB, key_, {}));
  ASSERT_EQ(device->set_mode(1), 0);
  bytes output;
  // Before the maximum transfer is known, nothing fits.
  seen_.clear();
  EXPECT_EQ(sector_io(device, SGD_SM4_ECB, 1, pattern(16, 0), output), 1);
  EXPECT_TRUE(seen_.empty());

  std::uint32_t max_transfer = 0;
  ASSERT_EQ(device->query_max_transfer(&max_transfer), 0);
  seen_.clear();
  const int requests = token_->requests;
  EXPECT_EQ(sector_io(device, SGD_SM4_ECB, 1, pattern(1025, 0), output), 1);
  EXPECT_EQ(token_->requests, requests);
  EXPECT_TRUE(seen_.empty());

  // Exactly the maximum goes through.
  const bytes plain = pattern(1024, 0x0B);
  ASSERT_EQ(sector_io(device, SGD_SM4_ECB, 1, plain, output), 0);
  EXPECT_EQ(output, openssl_cipher("SM4-ECB", true, key_, {}, plain));
}

TEST_F(device_scsi, encrypt_then_decrypt_round_trip) {
  device_base* device = ready_token(SGD_SM4_ECB, key_, {});
  ASSERT_NE(device, nullptr);
  struct round_trip {
    std::uint32_t algorithm;
    const char* openssl_name;
    bool chained;
  };
  const round_trip cases[] = {{SGD_SM4_ECB, "SM4-ECB", false},
                              {SGD_SM4_CBC, "SM4-CBC", true},
                              {ALG_AES128_CBC, "AES-128-CBC", true}};
  for (const round_trip& c : cases) {
    SCOPED_TRACE(c.openssl_name);
    const bytes iv = c.chained ? iv_ : bytes{};
    ASSERT_TRUE(token_->target->os().bulk().arm(c.algorithm, key_, iv));
    seen_.clear();
    const bytes plain = pattern(2000, 0x33);  // 125 blocks, four sectors
    const bytes expected = openssl_cipher(c.openssl_name, true, key_, iv, plain);

    // Two transfers: the token's chain runs on from the first to the second.
    const bytes head(plain.begin(), plain.begin() + 1008);
    const bytes rest(plain.begin() + 1008, plain.end());
    bytes output;
    ASSERT_EQ(sector_io(device, c.algorithm, 1, head, output), 0);
    bytes cipher = output;
    ASSERT_EQ(sector_io(device, c.algorithm, 1, rest, output), 0);
    cipher.insert(cipher.end(), output.begin(), output.end());
    EXPECT_EQ(cipher, expected);

    ASSERT_TRUE(token_->target->os().bulk().arm(c.algorithm, key_, iv));
    ASSERT_EQ(sector_io(device, c.algorithm, 0, cipher, output), 0);
    EXPECT_EQ(output, plain);
    const std::vector<seen_request> expected_requests = {
        {0xFF, 0x01, k_out, 1024, k_good}, {0xFF, 0x02, k_in, 1024, k_good},
        {0xFF, 0x01, k_out, 1024, k_good}, {0xFF, 0x02, k_in, 1024, k_good},
        {0xFF, 0x01, k_out, 2048, k_good}, {0xFF, 0x02, k_in, 2048, k_good}};
    EXPECT_EQ(seen_, expected_requests);
  }
}

TEST_F(device_scsi, sector_io_with_cipher_mode_off_fails_at_data_out) {
  device_base* device = ready_token(SGD_SM4_ECB, key_, {});
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->set_mode(0), 0);
  seen_.clear();
  bytes output;
  EXPECT_EQ(sector_io(device, SGD_SM4_ECB, 1, pattern(32, 0), output), 1);
  EXPECT_EQ(seen_, (std::vector<seen_request>{{0xFF, 0x01, k_out, 512, k_refused}}));
}

TEST_F(device_scsi, sector_io_for_another_algorithm_than_the_armed_key_fails) {
  device_base* device = ready_token(SGD_SM4_ECB, key_, {});
  ASSERT_NE(device, nullptr);
  bytes output;
  EXPECT_EQ(sector_io(device, SGD_SM4_CBC, 1, pattern(32, 0), output), 1);
  EXPECT_EQ(sector_io(device, SGD_SM4_ECB, 1, pattern(32, 0), output), 0);
}

// Exact wire checks, where the token cannot show them.
class device_scsi_wire : public ::testing::Test {
 protected:
  using step = test::scripted_channel::step;

  void SetUp() override {
    test::scripted_channel::mismatches = 0;
    test::scripted_channel::lengths.clear();
    // The device learns its maximum transfer first: 0x00000200, low byte first.
    steps_->push_back({{0xF9}, {}, moved(4), {0x00, 0x02, 0x00, 0x00}});
    std::uint32_t max_transfer = 0;
    ASSERT_EQ(device_.query_max_transfer(&max_transfer), 0);
    ASSERT_EQ(max_transfer, 512u);
    test::scripted_channel::lengths.clear();
  }
  void TearDown() override {
    EXPECT_EQ(test::scripted_channel::mismatches, 0);
    EXPECT_TRUE(steps_->empty()) << steps_->size() << " scripted steps were not used";
  }
  static platform::scsi_outcome moved(std::uint32_t n) {
    return {platform::scsi_outcome::completed, 0, n};
  }

  std::shared_ptr<std::deque<step>> steps_ = std::make_shared<std::deque<step>>();
  device_winscsi device_{"usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/nowhere",
                         std::make_unique<test::scripted_channel>(steps_)};
};

TEST_F(device_scsi_wire, one_byte_moves_one_sector_each_way_and_comes_back_alone) {
  bytes sector_out(512, 0);
  sector_out[0] = 0x5A;
  bytes sector_in(512, 0xEE);
  sector_in[0] = 0xA5;
  // FF 01, direction, algorithm 0x80000112 low byte first, length 1 low byte first.
  steps_->push_back({{0xFF, 0x01, 0x01, 0x12, 0x01, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00},
                     sector_out,
                     moved(512),
                     {}});
  steps_->push_back({{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, moved(512), sector_in});
  const std::uint8_t data = 0x5A;
  std::uint8_t output[4] = {0, 0, 0, 0};
  std::uint32_t length = 0;
  ASSERT_EQ(device_.sector_io(ALG_AES128_CBC, 1, &data, 1, output, &length), 0);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(output[0], 0xA5);
  EXPECT_EQ(output[1], 0x00);  // nothing beyond the caller's length
  EXPECT_EQ(test::scripted_channel::lengths, (std::vector<std::uint32_t>{512, 512}));
}

TEST_F(device_scsi_wire, failed_data_in_gives_2_and_nothing) {
  steps_->push_back({{0xFF, 0x01}, {}, moved(512), {}});
  steps_->push_back({{0xFF, 0x02}, {}, {platform::scsi_outcome::completed, 0x02, 0}, {}});
  const bytes data(16, 1);
  bytes output(16, 0xEE);
  std::uint32_t length = 99;
  EXPECT_EQ(device_.sector_io(SGD_SM4_ECB, 0, data.data(), 16, output.data(), &length), 2);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(output, bytes(16, 0xEE));
}

// The data in lands in the buffer that still holds the caller's plain data: only the bytes that
// arrived are handed out, and an answer short of the caller's length is a failure.
TEST_F(device_scsi_wire, data_in_hands_out_only_what_arrived) {
  struct arrival {
    std::uint32_t moved;
    int result;
    std::uint32_t length;
  };
  const arrival cases[] = {{1, 2, 1}, {8, 2, 8}, {15, 2, 15}, {16, 0, 16}, {512, 0, 16}};
  const bytes plain(16, 0x70);
  for (const arrival& c : cases) {
    SCOPED_TRACE(c.moved);
    steps_->push_back({{0xFF, 0x01}, {}, moved(512), {}});
    steps_->push_back({{0xFF, 0x02}, {}, moved(c.moved), bytes(c.moved, 0xC1)});
    bytes output(16, 0xEE);
    std::uint32_t length = 99;
    EXPECT_EQ(device_.sector_io(SGD_SM4_ECB, 1, plain.data(), 16, output.data(), &length),
              c.result);
    EXPECT_EQ(length, c.length);
    for (std::size_t i = 0; i < output.size(); ++i) {
      EXPECT_EQ(output[i], i < c.length ? 0xC1 : 0xEE) << i;
    }
  }
}

// Whole sectors go out as the caller's bytes and come back into the caller's output; an answer
// short of them is a failed read that says how much arrived.
TEST_F(device_scsi_wire, whole_sectors_move_as_they_are) {
  bytes plain(512);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  const struct {
    std::uint32_t moved;
    int result;
  } cases[] = {{512, 0}, {256, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moved);
    steps_->push_back({{0xFF, 0x01, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
                       plain,
                       moved(512),
                       {}});
    steps_->push_back({{0xFF, 0x02}, {}, moved(c.moved), bytes(c.moved, 0xC3)});
    bytes output(512, 0xEE);
    std::uint32_t length = 99;
    EXPECT_EQ(device_.sector_io(SGD_SM4_ECB, 0, plain.data(), 512, output.data(), &length),
              c.result);
    EXPECT_EQ(length, c.moved);
    for (std::size_t i = 0; i < output.size(); ++i) {
      ASSERT_EQ(output[i], i < c.moved ? 0xC3 : 0xEE) << i;
    }
  }
}

}  // namespace
}  // namespace zq5::device

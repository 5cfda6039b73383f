// SPDX-License-Identifier: Apache-2.0
// Every copy of command data that the library makes on its way to the token is wiped before it
// is freed. This program replaces the global allocation functions: while a scan is on, every
// block freed with the secret still inside it is counted, so a copy in ordinary storage anywhere
// on the path (command object, encoding, SCSI frame, vendor or bulk buffer, cable messages) is
// found whatever its type or owner; the wiping storage's own observer checks its wipes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "cable/vcable.h"
#include "crypto/byte_order.h"
#include "device/device_access.h"
#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "frame/handles.h"
#include "inproc_tokens.h"
#include "memory/wiping_allocator.h"
#include "platform/scsi_channel.h"

namespace {

// A new device key, say.
constexpr std::array<std::uint8_t, 16> k_secret = {0x5E, 0xC2, 0xE7, 0x01, 0xA9, 0x3B, 0x77, 0xD4,
                                                   0x18, 0xF0, 0x6C, 0x95, 0x2A, 0xBD, 0x40, 0xE3};

bool holds_secret(const void* block, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  return std::search(bytes, bytes + n, k_secret.begin(), k_secret.end()) != bytes + n;
}

std::atomic<bool> scanning{false};
std::atomic<int> unwiped_frees{0};    // blocks freed with the secret in them
std::atomic<int> unwiped_wipes{0};    // wiping storage not all zero after its wipe
std::atomic<int> secret_arrivals{0};  // requests that carried the secret to the device

void scan(void* block, std::size_t n) {
  if (block != nullptr && scanning.load() && holds_secret(block, n)) ++unwiped_frees;
}

void observe(zq5::memory::release_phase phase, const std::uint8_t* bytes, std::size_t n) {
  if (scanning.load() && phase == zq5::memory::release_phase::after_wipe &&
      std::any_of(bytes, bytes + n, [](std::uint8_t b) { return b != 0; })) {
    ++unwiped_wipes;
  }
}

}  // namespace

// The replaced operators below pair malloc with free; optimising GCC sees a free of what a
// new-expression returned once they are inlined, and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  if (void* block = std::malloc(n == 0 ? 1 : n)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  if (block != nullptr) scan(block, malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, std::size_t n) noexcept {
  scan(block, n);
  std::free(block);
}
// The array forms too: a sanitizer runtime's own versions would not pass through the scan.
void* operator new[](std::size_t n) {
  return ::operator new(n);
}
void operator delete[](void* block) noexcept {
  ::operator delete(block);
}
void operator delete[](void* block, std::size_t n) noexcept {
  ::operator delete(block, n);
}

namespace zq5::apdu {
namespace {

using platform::scsi_direction;
using platform::scsi_outcome;

constexpr std::uint32_t k_max_transfer = 0x8000;
constexpr std::uint8_t k_ok_answer[] = {0x12, 0x00, 0x02, 0x90, 0x00};

// The token's side of one request, without a heap copy of its own: notes whether the data out
// carried the secret, and answers 9000, the maximum transfer, or bulk data.
scsi_outcome answer(std::span<const std::uint8_t> cdb, scsi_direction direction, std::uint8_t* data,
                    std::uint32_t length) {
  if (direction == scsi_direction::out) {
    if (length != 0 && holds_secret(data, length)) ++secret_arrivals;
    return {scsi_outcome::completed, 0, length};
  }
  std::uint32_t moved = length;
  if (cdb[0] == 0xFE && length >= sizeof k_ok_answer) {
    std::memcpy(data, k_ok_answer, sizeof k_ok_answer);
    moved = sizeof k_ok_answer;
  } else if (cdb[0] == 0xF9 && length >= 4) {
    crypto::put_le32(k_max_transfer, data);
    moved = 4;
  } else {
    std::fill(data, data + length, std::uint8_t{0x3C});
  }
  return {scsi_outcome::completed, 0, moved};
}

class in_place_channel : public platform::scsi_channel {
 public:
  scsi_outcome execute(std::span<const std::uint8_t> cdb, scsi_direction direction,
                       std::uint8_t* data, std::uint32_t length, std::uint32_t) override {
    return answer(cdb, direction, data, length);
  }
};

// The far end of a real cable channel: a socket pair, served by a thread that receives into
// static storage.
class cable_token {
 public:
  cable_token() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    host_end = ends[0];
    token_end_ = ends[1];
    server_ = std::thread([this] { serve(); });
  }
  ~cable_token() {
    // The channel worked on its own copy of host_end: with ours closed too, the token's
    // receive ends and its thread returns.
    if (host_end >= 0) ::close(host_end);
    if (server_.joinable()) server_.join();
    if (token_end_ >= 0) ::close(token_end_);
  }
  cable_token(const cable_token&) = delete;
  cable_token& operator=(const cable_token&) = delete;

  int host_end = -1;  // the channel adopts a copy of it

 private:
  void serve() {
    static std::array<std::uint8_t, cable::k_max_message> received;
    static std::array<std::uint8_t, cable::k_max_transfer> data_in;
    for (;;) {
      const ssize_t n = ::recv(token_end_, received.data(), received.size(), 0);
      if (n <= 0) return;
      cable::scsi_request request;
      if (!cable::decode(
              std::span<const std::uint8_t>(received.data(), static_cast<std::size_t>(n)),
              request)) {
        return;
      }
      cable::scsi_reply reply;
      reply.sequence = request.sequence;
      const bool out = request.dir == cable::direction::out;
      const scsi_outcome outcome =
          answer(std::span<const std::uint8_t>(request.cdb, 12),
                 out ? scsi_direction::out : scsi_direction::in,
                 out ? request.data.data() : data_in.data(), request.transfer_length);
      reply.transferred = outcome.transferred;
      if (!out) reply.data.assign(data_in.begin(), data_in.begin() + outcome.transferred);
      const cable::message_bytes wire = cable::encode(reply);
      if (::send(token_end_, wire.data(), wire.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int token_end_ = -1;
  std::thread server_;
};

// One way of handing the secret to the token.
struct secret_path {
  const char* name;
  std::function<bool(device::device_base*, frame::device_connection&)> run;
};

const secret_path paths[] = {
    {"change of the device key",
     [](device::device_base* device, frame::device_connection&) {
       const command_ptr command = device_commands().change_dev_auth_key(k_secret);
       return static_cast<bool>(run_command(device, *command));
     }},
    {"chained payload",
     [](device::device_base*, frame::device_connection& connection) {
       // Three pieces of the transfer block; the secret inside the first and the last.
       std::array<std::uint8_t, 2500> payload{};
       std::copy(k_secret.begin(), k_secret.end(), payload.begin() + 100);
       std::copy(k_secret.begin(), k_secret.end(), payload.begin() + 2200);
       const command_ptr header = device_commands().set_label("import");
       return static_cast<bool>(run_chained(connection, *header, payload));
     }},
    {"vendor block data",
     [](device::device_base* device, frame::device_connection&) {
       const std::uint8_t block[12] = {0xC0, 0x10};
       return device->write_cdb(block, 12, k_secret.data(), k_secret.size()) == 0;
     }},
    {"bulk cipher data",
     [](device::device_base* device, frame::device_connection&) {
       std::uint32_t max_transfer = 0;
       std::array<std::uint8_t, 32> output{};
       std::uint32_t length = 0;
       return device->query_max_transfer(&max_transfer) == 0 &&
              device->sector_io(0x00000401, 1, k_secret.data(), k_secret.size(), output.data(),
                                &length) == 0 &&
              length == k_secret.size();
     }},
};

enum class channel_kind { in_place, cable };

class command_data_copies : public ::testing::TestWithParam<channel_kind> {
 protected:
  void SetUp() override {
    test::reset_library_state();
    std::unique_ptr<platform::scsi_channel> channel;
    if (GetParam() == channel_kind::in_place) {
      channel = std::make_unique<in_place_channel>();
    } else {
      cable_ = std::make_unique<cable_token>();
      ASSERT_GE(cable_->host_end, 0);
      channel = platform::adopt_scsi_channel("vtoken", cable_->host_end);
      ASSERT_NE(channel, nullptr);
    }
    device_ = device::manager().adopt(std::make_unique<device::device_winscsi>(
        "usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:/nowhere", std::move(channel)));
    connection_ = new frame::device_connection("T");
    device::bind_device(*connection_, device_);
    frame::registry().add(connection_);
    memory::set_release_observer(&observe);
  }
  void TearDown() override {
    memory::set_release_observer(nullptr);
    test::reset_library_state();  // closes the channel's copy of the cable
    cable_.reset();
  }

  std::unique_ptr<cable_token> cable_;
  device::device_base* device_ = nullptr;
  frame::device_connection* connection_ = nullptr;
};

TEST_P(command_data_copies, every_copy_is_wiped_before_it_is_freed) {
  for (const secret_path& path : paths) {
    SCOPED_TRACE(path.name);
    unwiped_frees = 0;
    unwiped_wipes = 0;
    secret_arrivals = 0;
    scanning = true;
    const bool done = path.run(device_, *connection_);
    scanning = false;
    EXPECT_TRUE(done);
    EXPECT_GE(secret_arrivals.load(), 1);
    EXPECT_EQ(unwiped_wipes.load(), 0);
    EXPECT_EQ(unwiped_frees.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(channels, command_data_copies,
                         ::testing::Values(channel_kind::in_place, channel_kind::cable),
                         [](const ::testing::TestParamInfo<channel_kind>& param_info) {
                           return param_info.param == channel_kind::in_place ? "in_place" : "cable";
                         });

// The scan itself: a block of ordinary storage freed with the secret in it is found.
TEST(command_data_copies_scan, finds_a_plain_copy) {
  unwiped_frees = 0;
  scanning = true;
  { const std::vector<std::uint8_t> plain(k_secret.begin(), k_secret.end()); }
  {
    const std::unique_ptr<std::uint8_t[]> array(new std::uint8_t[16]);
    std::copy(k_secret.begin(), k_secret.end(), array.get());
  }
  scanning = false;
  EXPECT_EQ(unwiped_frees.load(), 2);
}

}  // namespace
}  // namespace zq5::apdu

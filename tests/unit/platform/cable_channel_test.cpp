// SPDX-License-Identifier: Apache-2.0
// The SCSI channel to a virtual token, against an in-test token speaking the cable format.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cable/vcable.h"
#include "platform/scsi_channel.h"
#include "second_user.h"

namespace zq5::platform {
namespace {

using bytes = cable::message_bytes;  // what the cable encodes into

// At twelve bytes the block fills the longest length the cable accepts, so it travels uncut. It
// differs from the receive block only in its second byte, 0x01 against 0x02.
const std::array<std::uint8_t, 12> k_send_cdb = {0xfe, 0x01, 'Z', 'U', 'D', 'E',
                                                 'Z',  'E',  'Z', 'E', 'Z', 0x00};
const std::array<std::uint8_t, 12> k_receive_cdb = {0xfe, 0x02, 'Z', 'U', 'D', 'E',
                                                    'Z',  'E',  'Z', 'E', 'Z', 0x00};

// The token's end of one cable, driven by a script on its own thread.
class fake_token {
 public:
  // Takes over server_fd: close_end() or the destructor closes it, so the caller must not.
  explicit fake_token(int server_fd) : server_(server_fd) {
    // A SOCK_SEQPACKET message goes out in one piece, and Linux refuses one that does not fit the
    // send buffer with EMSGSIZE. The buffer is therefore asked to hold the largest message with
    // 4096 bytes to spare.
    const int size = static_cast<int>(cable::k_max_message + 4096);
    ::setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // A request that never comes fails the script instead of hanging the test.
    const timeval limit{5, 0};
    ::setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // The script's thread holds this object's address, and a copy would close the same descriptor a
  // second time.
  fake_token(const fake_token&) = delete;
  fake_token& operator=(const fake_token&) = delete;
  // The join comes first because the script may still be using server_ and requests. Destroying
  // thread_ while it is joinable would also end the program through std::terminate.
  ~fake_token() {
    join();
    close_end();
  }

  // Starts the script and returns at once, leaving the test's thread free to block in execute().
  // The script itself is copied, but whatever it captures by reference has to live until join().
  // Call it again only after a join(), since assigning to a joinable std::thread terminates the
  // program.
  void run(std::function<void(fake_token&)> script) {
    thread_ = std::thread([this, script] { script(*this); });
  }
  // May be called repeatedly or without a script. Tests call it before they read requests, because
  // the script's thread fills that vector without a lock.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // The next request; nullopt when the library closed its end or sent something undecodable.
  std::optional<cable::scsi_request> receive() {
    // The extra byte keeps an oversized message recognisable: recv() drops what does not fit, so
    // with a buffer of exactly k_max_message such a message would be cut to a permitted size.
    bytes buffer(cable::k_max_message + 1);
    const ssize_t n = ::recv(server_, buffer.data(), buffer.size(), 0);
    // Zero means the other end closed; a negative result includes the five-second receive limit
    // running out.
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    cable::scsi_request request;
    if (!cable::decode(buffer, request)) return std::nullopt;
    // Recorded only after decoding, so requests holds the well-formed ones in order of arrival.
    requests.push_back(request);
    return request;
  }
  // Sends the bytes as they are, which lets a test put a damaged message on the cable. A failed
  // ASSERT leaves only this function; the script that called it goes on.
  void send_raw(const bytes& message) {
    ASSERT_EQ(::send(server_, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
  }
  // The count is separate from the data because a reply to a data out request reports how much was
  // taken and carries no payload.
  void reply(std::uint32_t sequence, bytes data_in, std::uint32_t transferred,
             std::uint8_t status = cable::k_scsi_good) {
    cable::scsi_reply answer;
    answer.sequence = sequence;
    answer.status = status;
    answer.transferred = transferred;
    answer.data = std::move(data_in);
    send_raw(cable::encode(answer));
  }
  // Setting -1 makes a second call harmless, so a script may close early and the destructor will
  // not close a descriptor number that has since been reused.
  void close_end() {
    if (server_ >= 0) ::close(server_);
    server_ = -1;
  }

  // Written by the script's thread; read it after join().
  std::vector<cable::scsi_request> requests;

 private:
  // Owned by this object, and -1 once closed.
  int server_;
  std::thread thread_;
};

// A library channel adopted on one end of a socket pair, the fake token on the other.
struct cable_pair {
  // SOCK_SEQPACKET keeps message boundaries, as the cable format needs. A constructor cannot use
  // ASSERT, so a failed socketpair() aborts, while a refused adoption leaves channel null for each
  // test to check.
  cable_pair() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    token = std::make_unique<fake_token>(fds[0]);
    channel = adopt_scsi_channel("usbstor#cdrom&ven_zelvar&prod_q5#@vtoken:pair", fds[1]);
  }
  // Members are destroyed in reverse order, so the channel goes before the token, whose destructor
  // then waits for any script still running.
  std::unique_ptr<fake_token> token;
  std::unique_ptr<scsi_channel> channel;
};

// execute() blocks until the reply arrives, which is why the token answers from its own thread.
// The request it recorded is then compared field by field with the arguments of the call.
TEST(platform_cable_channel, data_out_exchange) {
  cable_pair pair;
  ASSERT_TRUE(pair.channel);
  pair.token->run([](fake_token& token) {
    auto request = token.receive();
    ASSERT_TRUE(request);
    token.reply(request->sequence, {}, request->transfer_length);
  });
  bytes frame(300);
  // The values wrap at 256: byte 36 is 252 and byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  const scsi_outcome outcome =
      pair.channel->execute(k_send_cdb, scsi_direction::out, frame.data(), 300, 15000);
  pair.token->join();
  EXPECT_EQ(outcome.kind, scsi_outcome::completed);
  EXPECT_EQ(outcome.scsi_status, cable::k_scsi_good);
  EXPECT_EQ(outcome.transferred, 300u);
  ASSERT_EQ(pair.token->requests.size(), 1u);
  const auto& request = pair.token->requests[0];
  EXPECT_EQ(request.dir, cable::direction::out);
  EXPECT_EQ(request.cdb_length, 12);
  EXPECT_EQ(0, std::memcmp(request.cdb, k_send_cdb.data(), 12));
  EXPECT_EQ(request.transfer_length, 300u);
  EXPECT_EQ(request.timeout_ms, 15000u);
  EXPECT_EQ(request.data, frame);
}

// The caller offers far more room than the token fills, then sends a second command that ends in
// an error status. Together they show that transferred comes from the reply and not from the
// requested length.
TEST(platform_cable_channel, data_in_exchange_fills_only_what_moved) {
  cable_pair pair;
  ASSERT_TRUE(pair.channel);
  const bytes answer = {0x12, 0x00, 0x02, 0x90, 0x00};
  pair.token->run([&](fake_token& token) {
    auto request = token.receive();
    ASSERT_TRUE(request);
    token.reply(request->sequence, answer, 5);
    request = token.receive();  // a check condition with no data
    ASSERT_TRUE(request);
    token.reply(request->sequence, {}, 0, cable::k_scsi_check_condition);
  });
  // The 0xee fill makes untouched bytes visible: after a five-byte reply, buffer[5] must still
  // hold it.
  bytes buffer(2051, 0xee);
  scsi_outcome outcome =
      pair.channel->execute(k_receive_cdb, scsi_direction::in, buffer.data(), 2051, 10000);
  EXPECT_EQ(outcome.kind, scsi_outcome::completed);
  EXPECT_EQ(outcome.transferred, 5u);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), buffer.begin()));
  EXPECT_EQ(buffer[5], 0xee);

  // A six-byte block must be announced as six bytes long, not padded to twelve in cdb_length. Its
  // fifth byte, 0x80, is the allocation length and matches the 128 bytes offered.
  const std::array<std::uint8_t, 6> inquiry = {0x12, 0x00, 0x00, 0x00, 0x80, 0x00};
  outcome = pair.channel->execute(inquiry, scsi_direction::in, buffer.data(), 128, 10000);
  pair.token->join();
  EXPECT_EQ(outcome.kind, scsi_outcome::completed);
  // A check condition still counts as completed: kind tells whether the exchange took place,
  // scsi_status what the token made of the command.
  EXPECT_EQ(outcome.scsi_status, cable::k_scsi_check_condition);
  EXPECT_EQ(outcome.transferred, 0u);

  ASSERT_EQ(pair.token->requests.size(), 2u);
  EXPECT_EQ(pair.token->requests[0].dir, cable::direction::in);
  EXPECT_EQ(pair.token->requests[0].transfer_length, 2051u);
  EXPECT_TRUE(pair.token->requests[0].data.empty());
  EXPECT_EQ(pair.token->requests[1].cdb_length, 6);
  // Each request on a channel takes the next sequence number, which is what lets a reply be
  // matched to its request.
  EXPECT_EQ(pair.token->requests[1].sequence, pair.token->requests[0].sequence + 1);
}

TEST(platform_cable_channel, largest_transfer_travels_both_ways) {
  cable_pair pair;
  ASSERT_TRUE(pair.channel);
  bytes pattern(cable::k_max_transfer);
  // The period of 251 shares no factor with powers of two, so a block repeated or shifted by 256
  // or 4096 bytes would not compare equal.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 251);
  pair.token->run([&](fake_token& token) {
    auto request = token.receive();
    ASSERT_TRUE(request);
    token.reply(request->sequence, {}, request->transfer_length);
    request = token.receive();
    ASSERT_TRUE(request);
    token.reply(request->sequence, pattern, cable::k_max_transfer);
  });
  // execute() gets a separate buffer, so pattern stays the reference for both directions.
  bytes out = pattern;
  EXPECT_EQ(pair.channel
                ->execute(k_send_cdb, scsi_direction::out, out.data(), cable::k_max_transfer, 5000)
                .transferred,
            cable::k_max_transfer);
  bytes in(cable::k_max_transfer, 0);
  const scsi_outcome outcome = pair.channel->execute(k_receive_cdb, scsi_direction::in, in.data(),
                                                     cable::k_max_transfer, 5000);
  pair.token->join();
  EXPECT_EQ(outcome.kind, scsi_outcome::completed);
  EXPECT_EQ(in, pattern);
  ASSERT_EQ(pair.token->requests.size(), 2u);
  EXPECT_EQ(pair.token->requests[0].data, pattern);
}

// The block holds 0xa0 to 0xaf, and only 0xa0 to 0xab may reach the token, with cdb_length 12.
// Sixteen bytes are accepted and cut, while seventeen are refused in
// refuses_requests_it_cannot_carry.
TEST(platform_cable_channel, long_command_blocks_send_their_first_twelve_bytes) {
  cable_pair pair;
  ASSERT_TRUE(pair.channel);
  pair.token->run([](fake_token& token) {
    auto request = token.receive();
    ASSERT_TRUE(request);
    token.reply(request->sequence, {}, 0);
  });
  std::array<std::uint8_t, 16> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xa0 + i);
  // A null buffer is fine when the length is 0; with a length of 16 it is refused as not_sent.
  const scsi_outcome outcome = pair.channel->execute(block, scsi_direction::out, nullptr, 0, 10000);
  pair.token->join();
  EXPECT_EQ(outcome.kind, scsi_outcome::completed);
  ASSERT_EQ(pair.token->requests.size(), 1u);
  EXPECT_EQ(pair.token->requests[0].cdb_length, 12);
  EXPECT_EQ(0, std::memcmp(pair.token->requests[0].cdb, block.data(), 12));
  EXPECT_EQ(pair.token->requests[0].transfer_length, 0u);
}

// The late reply lies in the socket ahead of the good one, so the second execute() reads it first.
// It has to recognise the old sequence number, discard the message and go on waiting, or the
// caller would get LATE as the answer to a different command.
TEST(platform_cable_channel, late_reply_after_a_time_out_is_dropped) {
  cable_pair pair;
  ASSERT_TRUE(pair.channel);
  std::promise<void> gave_up;
  auto gave_up_seen = gave_up.get_future();
  pair.token->run([&](fake_token& token) {
    const auto first = token.receive();
    ASSERT_TRUE(first);
    // Holding the first reply until the test has seen the time-out fixes the order without
    // sleeping.
    gave_up_seen.wait();
    token.reply(first->sequence, {'L', 'A', 'T', 'E'}, 4);
    const auto second = token.receive();
    ASSERT_TRUE(second);
    token.reply(second->sequence, {'G', 'O', 'O', 'D'}, 4);
  });
  bytes buffer(16, 0);
  scsi_outcome outcome =
      pair.channel->execute(k_receive_cdb, scsi_direction::in, buffer.data(), 16, 50);
  EXPECT_EQ(outcome.kind, scsi_outcome::timed_out);
  // Releases the script, which now sends the late reply, either before or during the second
  // request.
  gave_up.set_value();
  // The long limit leaves a slow machine time to deliver both replies; the call returns as soon as
  // the matching one is read.
  outcome = pair.channel->execute(k_receive_cdb, scsi_direction::in, buffer.data(), 16, 20000);
  pair.token->join();
  EXPECT_EQ(outcome.kind, scsi_outcome::completed);
  ASSERT_EQ(outcome.transferred, 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "GOOD");
}

// Separates two outcomes a caller must treat differently: failed means the token may have acted on
// the command, not_sent means it cannot have.
TEST(platform_cable_channel, token_closing_its_end_fails_the_request) {
  cable_pair pair;
  ASSERT_TRUE(pair.channel);
  pair.token->run([](fake_token& token) {
    EXPECT_TRUE(token.receive());
    token.close_end();
  });
  bytes buffer(16);
  // The request reached the token, which then went: its fate is unknown.
  EXPECT_EQ(pair.channel->execute(k_receive_cdb, scsi_direction::in, buffer.data(), 16, 20000).kind,
            scsi_outcome::failed);
  pair.token->join();
  // Later requests never leave; writing into the closed cable raises no SIGPIPE.
  EXPECT_EQ(pair.channel->execute(k_send_cdb, scsi_direction::out, buffer.data(), 16, 2000).kind,
            scsi_outcome::not_sent);
}

// Here the token goes before the first request, so it is the send itself that meets the closed
// end. No script runs, so close_end() is called from the test's own thread.
TEST(platform_cable_channel, sending_into_a_closed_cable_fails_without_a_signal) {
  cable_pair pair;
  ASSERT_TRUE(pair.channel);
  pair.token->close_end();
  bytes buffer(16);
  EXPECT_EQ(pair.channel->execute(k_send_cdb, scsi_direction::out, buffer.data(), 16, 2000).kind,
            scsi_outcome::not_sent);
}

// Replies the library must refuse, each built from the sequence number of the request.
TEST(platform_cable_channel, refuses_replies_that_do_not_fit_the_request) {
  // The reply function returns finished wire bytes rather than a scsi_reply, so a case can also
  // damage the encoding or send something else entirely.
  struct case_t {
    const char* what;
    scsi_direction direction;
    std::uint32_t length;
    std::function<bytes(std::uint32_t sequence)> reply;
  } cases[] = {
      {"data in longer than the buffer", scsi_direction::in, 4,
       [](std::uint32_t seq) {
         cable::scsi_reply r;
         r.sequence = seq;
         r.data.assign(8, 0x41);
         // Count and payload agree, so the message decodes; only the four bytes the caller asked
         // for rule it out.
         r.transferred = 8;
         return cable::encode(r);
       }},
      {"data in claimed but not carried", scsi_direction::in, 4,
       [](std::uint32_t seq) {
         cable::scsi_reply r;
         r.sequence = seq;
         // A count without payload is the valid form for a data out reply, so the refusal depends
         // on knowing that the request was data in.
         r.transferred = 4;
         return cable::encode(r);
       }},
      {"data out reply claiming more than was sent", scsi_direction::out, 4,
       [](std::uint32_t seq) {
         cable::scsi_reply r;
         r.sequence = seq;
         // One more than the four bytes sent.
         r.transferred = 5;
         return cable::encode(r);
       }},
      {"data out reply carrying data", scsi_direction::out, 4,
       [](std::uint32_t seq) {
         cable::scsi_reply r;
         r.sequence = seq;
         r.data.assign(4, 0x41);
         // This would be a correct answer to a data in request of four bytes; the direction alone
         // makes it wrong.
         r.transferred = 4;
         return cable::encode(r);
       }},
      {"payload shorter than transferred", scsi_direction::in, 16,
       [](std::uint32_t seq) {
         cable::scsi_reply r;
         r.sequence = seq;
         r.data.assign(8, 0x41);
         r.transferred = 8;
         bytes wire = cable::encode(r);
         // The header still promises eight bytes, but seven follow.
         wire.pop_back();
         return wire;
       }},
      {"not a cable message", scsi_direction::in, 16,
       [](std::uint32_t) {
         return bytes{'H', 'E', 'L', 'L', 'O'};
       }},
      {"a request instead of a reply", scsi_direction::in, 16,
       [](std::uint32_t seq) {
         cable::scsi_request r;
         r.sequence = seq;
         // The length and direction make it a well-formed request, because a block length of 0
         // would be refused on its own account.
         r.cdb_length = 12;
         r.dir = cable::direction::in;
         return cable::encode(r);
       }},
      {"reply to a request never made", scsi_direction::in, 16,
       [](std::uint32_t seq) {
         cable::scsi_reply r;
         // An older number marks a late reply and is skipped, but a number not yet used cannot be
         // late. The outcome must therefore be failed, not timed_out after further waiting.
         r.sequence = seq + 1;
         return cable::encode(r);
       }},
      {"larger than any reply", scsi_direction::in, cable::k_max_transfer,
       [](std::uint32_t seq) {
         cable::scsi_reply r;
         r.sequence = seq;
         r.data.assign(cable::k_max_transfer, 0x41);
         r.transferred = cable::k_max_transfer;
         bytes wire = cable::encode(r);
         // One byte beyond a full reply. If the receiving side cut the message to its buffer
         // without noticing, the rest would pass as valid.
         wire.push_back(0);
         return wire;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pair for each case keeps the state left by one refused reply out of the next.
    cable_pair pair;
    ASSERT_TRUE(pair.channel);
    pair.token->run([&](fake_token& token) {
      const auto request = token.receive();
      ASSERT_TRUE(request);
      token.send_raw(c.reply(request->sequence));
    });
    // Guard bytes after the caller's length show that nothing is written past it.
    bytes buffer(c.length + 16, 0xee);
    const scsi_outcome outcome =
        pair.channel->execute(c.direction == scsi_direction::in ? k_receive_cdb : k_send_cdb,
                              c.direction, buffer.data(), c.length, 2000);
    pair.token->join();
    EXPECT_EQ(outcome.kind, scsi_outcome::failed);
    for (std::size_t i = c.length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xee) << i;
  }
}

// No script answers here, so a request that did leave would end in a time-out or failure. Getting
// not_sent shows that each one was stopped before the cable: an empty block, one of 17 bytes, a
// null buffer with a length, and a transfer one byte over the largest.
TEST(platform_cable_channel, refuses_requests_it_cannot_carry) {
  cable_pair pair;
  ASSERT_TRUE(pair.channel);
  bytes buffer(16);
  const std::vector<std::uint8_t> no_block;
  const std::vector<std::uint8_t> seventeen(17, 0xfe);
  EXPECT_EQ(pair.channel->execute(no_block, scsi_direction::in, buffer.data(), 16, 100).kind,
            scsi_outcome::not_sent);
  EXPECT_EQ(pair.channel->execute(seventeen, scsi_direction::in, buffer.data(), 16, 100).kind,
            scsi_outcome::not_sent);
  EXPECT_EQ(pair.channel->execute(k_receive_cdb, scsi_direction::in, nullptr, 16, 100).kind,
            scsi_outcome::not_sent);
  bytes huge(cable::k_max_transfer + 1);
  EXPECT_EQ(pair.channel
                ->execute(k_send_cdb, scsi_direction::out, huge.data(),
                          static_cast<std::uint32_t>(huge.size()), 100)
                .kind,
            scsi_outcome::not_sent);
  // Nothing reached the token.
  pair.token->close_end();
}

// A device path is a name, the separator #@ and a locator. As the first separator counts, the
// locator may contain #@ itself, as /tmp/odd#@dir does, but the name may not. A missing separator
// and an empty locator both give an empty string.
TEST(platform_cable_channel, device_paths_split_at_the_first_separator) {
  const std::string path = make_device_path(
      "usbstor#cdrom&ven_zelvar&prod_q5_token#vid_5a51&pid_0005", "vtoken:/tmp/odd#@dir/t.sock");
  EXPECT_EQ(
      path,
      "usbstor#cdrom&ven_zelvar&prod_q5_token#vid_5a51&pid_0005#@vtoken:/tmp/odd#@dir/t.sock");
  EXPECT_EQ(locator_of(path), "vtoken:/tmp/odd#@dir/t.sock");
  EXPECT_EQ(locator_of("usbstor#cdrom#@/dev/sg3"), "/dev/sg3");
  EXPECT_EQ(locator_of("usbstor#cdrom&ven_x"), "");
  EXPECT_EQ(locator_of("#@"), "");
}

class platform_cable_socket : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zq5-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // An unlistened SOCK_SEQPACKET socket bound at path, or -1.
  static int bound_socket(const std::string& path) {
    // bind() creates the socket file, but connections are refused until someone calls listen().
    // That is left to the caller because in one test a child process has to do it.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The zeroed structure and the copy limit of one less than the array keep sun_path terminated. A
  // longer path would be cut short, so callers pass short ones.
  static sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  std::string dir_;
};

TEST_F(platform_cable_socket, opens_a_listening_token_by_its_device_path) {
  const std::string socket_path = dir_ + "/t.sock";
  const int listener = bound_socket(socket_path);
  ASSERT_GE(listener, 0);
  // Listening before the thread starts lets a connection wait in the backlog, even if accept() has
  // not been reached yet.
  ASSERT_EQ(::listen(listener, 4), 0);

  std::thread server([&] {
    // The accepted descriptor belongs to the token, which closes it when the thread's function
    // ends.
    fake_token token(::accept(listener, nullptr, nullptr));
    const auto request = token.receive();
    ASSERT_TRUE(request);
    token.reply(request->sequence, {0x05, 0x80}, 2);
  });
  int error = 0;
  auto channel =
      open_scsi_channel(make_device_path("usbstor#cdrom", "vtoken:" + socket_path), &error);
  ASSERT_TRUE(channel) << std::strerror(error);
  bytes buffer(128, 0);
  const scsi_outcome outcome =
      channel->execute(k_receive_cdb, scsi_direction::in, buffer.data(), 128, 2000);
  server.join();
  ::close(listener);
  EXPECT_EQ(outcome.kind, scsi_outcome::completed);
  EXPECT_EQ(outcome.transferred, 2u);
  EXPECT_EQ(buffer[0], 0x05);
}

TEST_F(platform_cable_socket, reports_why_a_path_cannot_be_opened) {
  // A live token, reached through a symlink: the name could point anywhere.
  const int listener = bound_socket(dir_ + "/real.sock");
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The target is listening, so following the link would connect. The expected ECONNREFUSED
  // therefore comes from refusing the link itself.
  ASSERT_EQ(::symlink((dir_ + "/real.sock").c_str(), (dir_ + "/link.sock").c_str()), 0);
  std::ofstream(dir_ + "/file.sock") << "not a socket";
  struct case_t {
    const char* what;
    std::string path;
    int error;
  } cases[] = {
      {"no socket there", "usbstor#cdrom#@vtoken:" + dir_ + "/t.sock", ENOENT},
      {"a symlink to a socket", "usbstor#cdrom#@vtoken:" + dir_ + "/link.sock", ECONNREFUSED},
      {"a regular file", "usbstor#cdrom#@vtoken:" + dir_ + "/file.sock", ECONNREFUSED},
      {"socket path too long", "usbstor#cdrom#@vtoken:/" + std::string(200, 'a'), ENAMETOOLONG},
      {"no locator", "usbstor#cdrom&ven_zelvar", ENOENT},
      {"no such device node", "usbstor#cdrom#@" + dir_ + "/sg99", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the code compared below must have been set by this call.
    int error = 0;
    EXPECT_EQ(open_scsi_channel(c.path, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(adopt_scsi_channel("usbstor#cdrom#@/dev/sg0", -1), nullptr);
  // A stream socket would merge and split messages: not a cable. The caller keeps it.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(adopt_scsi_channel("usbstor#cdrom#@vtoken:x", fds[0]), nullptr);
  // close() returning 0 shows that the refused adoption left the descriptor open.
  EXPECT_EQ(::close(fds[0]), 0);
  ::close(fds[1]);
  ::close(listener);
}

// The socket file passes every check (as one swapped in after the checks would), but the
// process listening on it runs as another user: the connection closes unused, whether the
// library opens the path or adopts a connection made by its caller.
TEST_F(platform_cable_socket, refuses_a_token_run_by_another_user) {
  const auto other = test::second_user_if_root();
  if (!other) GTEST_SKIP() << test::k_needs_second_user;
  const std::string socket_path = dir_ + "/t.sock";
  // This process binds the socket, so the file belongs to the current user and only the listening
  // process differs.
  const int listener = bound_socket(socket_path);
  ASSERT_GE(listener, 0);
  test::child_signal seen;
  // Taken before the fork, since getpid() in the child would return the child's own number.
  const pid_t parent = ::getpid();
  test::forked_child token([&] {
    // The credentials a connecting peer sees are those of the process that called listen().
    if (!test::become(*other, parent) || ::listen(listener, 4) != 0) _exit(1);
    seen.send('R');
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) _exit(1);
      char byte = 0;
      seen.send(::recv(fd, &byte, 1, 0) == 0 ? 'E' : 'D');  // closed empty, or data came
      ::close(fd);
    }
  });
  ::close(listener);
  ASSERT_TRUE(token.started());
  // Waits until the child listens; connecting earlier would give ECONNREFUSED instead of the
  // EACCES under test.
  ASSERT_EQ(seen.receive(), 'R');

  int error = 0;
  EXPECT_EQ(open_scsi_channel(make_device_path("usbstor#cdrom", "vtoken:" + socket_path), &error),
            nullptr);
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(seen.receive(), 'E');

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(socket_path);
  // The connection itself succeeds, so the refusal that follows comes from adopt_scsi_channel().
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(adopt_scsi_channel("usbstor#cdrom#@vtoken:" + socket_path, fd), nullptr);
  EXPECT_EQ(::close(fd), 0);  // still the caller's
  // The child reports only once its recv() returns, so the descriptor has to be closed first or
  // this would wait for nothing.
  EXPECT_EQ(seen.receive(), 'E');
}

}  // namespace
}  // namespace zq5::platform

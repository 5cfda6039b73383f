// SPDX-License-Identifier: Apache-2.0
// SCSI pass-through channels: SG_IO on a SCSI generic node, or the cable to a virtual token.
#include "platform/scsi_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "cable/vcable.h"
#include "memory/wiping_allocator.h"
#include "platform/linux/sg_request.h"
#include "platform/linux/trusted_owner.h"
#include "platform/settings.h"

namespace zq5::platform {
namespace {

constexpr std::string_view k_vtoken_prefix = "vtoken:";

using steady = std::chrono::steady_clock;

std::uint32_t effective_timeout(std::uint32_t timeout_ms) {
  return timeout_ms != 0 ? timeout_ms : scsi_default_timeout_ms();
}

bool request_is_valid(std::span<const std::uint8_t> cdb, const std::uint8_t* data,
                      std::uint32_t length) {
  return !cdb.empty() && cdb.size() <= 16 && (length == 0 || data != nullptr);
}

scsi_outcome outcome_of(scsi_outcome::kind_t kind) {
  scsi_outcome outcome;
  outcome.kind = kind;
  return outcome;
}

class sg_channel final : public scsi_channel {
 public:
  explicit sg_channel(int fd) : fd_(fd) {}
  ~sg_channel() override { ::close(fd_); }
  sg_channel(const sg_channel&) = delete;
  sg_channel& operator=(const sg_channel&) = delete;

  scsi_outcome execute(std::span<const std::uint8_t> cdb, scsi_direction direction,
                       std::uint8_t* data, std::uint32_t length,
                       std::uint32_t timeout_ms) override {
    sg::request_buffers buffers;
    sg_io_hdr_t header{};
    if (!sg::build_sg_request(cdb, direction, data, length, effective_timeout(timeout_ms), buffers,
                              header)) {
      return outcome_of(scsi_outcome::not_sent);
    }
    // Not repeated on EINTR: the driver issues the request before it waits, so an interrupted
    // wait leaves it running on the device, and issuing it again would run it twice.
    if (::ioctl(fd_, SG_IO, &header) < 0) return outcome_of(scsi_outcome::failed);
    return sg::decode_sg_result(header, length);
  }

 private:
  int fd_;
};

// One SOCK_SEQPACKET connection to a virtual token. Each request carries a sequence number that
// its reply repeats, so a late reply to a request given up after a time-out is recognised and
// dropped instead of being taken for the answer to the next one.
class cable_channel final : public scsi_channel {
 public:
  explicit cable_channel(int fd) : fd_(fd), sequence_(std::random_device{}()) {
    // A packet larger than the send buffer is refused (EMSGSIZE); the default buffer is smaller
    // than the largest cable message. The kernel caps the value at its maximum and doubles it.
    const int size = static_cast<int>(cable::k_max_message + 4096);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~cable_channel() override { ::close(fd_); }
  cable_channel(const cable_channel&) = delete;
  cable_channel& operator=(const cable_channel&) = delete;

  scsi_outcome execute(std::span<const std::uint8_t> cdb, scsi_direction direction,
                       std::uint8_t* data, std::uint32_t length,
                       std::uint32_t timeout_ms) override {
    if (broken_ || !request_is_valid(cdb, data, length) || length > cable::k_max_transfer) {
      return outcome_of(scsi_outcome::not_sent);
    }
    const std::uint32_t timeout = effective_timeout(timeout_ms);
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout);

    cable::scsi_request request;
    request.sequence = ++sequence_;
    request.dir = direction == scsi_direction::in ? cable::direction::in : cable::direction::out;
    request.cdb_length = static_cast<std::uint8_t>(std::min<std::size_t>(cdb.size(), 12));
    std::memcpy(request.cdb, cdb.data(), request.cdb_length);
    request.transfer_length = length;
    request.timeout_ms = timeout;
    if (direction == scsi_direction::out && length != 0) request.data.assign(data, data + length);

    const scsi_outcome::kind_t sent = send_message(cable::encode(request), deadline);
    if (sent != scsi_outcome::completed) return outcome_of(sent);
    return await_reply(request.sequence, direction, data, length, deadline);
  }

 private:
  // Milliseconds left until the deadline, rounded up; 0 once it has passed.
  static int remaining_ms(steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  }

  // completed, timed_out, or failed (the connection is then unusable).
  scsi_outcome::kind_t wait_for(short events, steady::time_point deadline) {
    for (;;) {
      pollfd entry{fd_, events, 0};
      const int rc = ::poll(&entry, 1, remaining_ms(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        broken_ = true;
        return scsi_outcome::failed;
      }
      if (rc == 0) return scsi_outcome::timed_out;
      if ((entry.revents & events) != 0) return scsi_outcome::completed;
      // POLLHUP, POLLERR or POLLNVAL with nothing left to read.
      broken_ = true;
      return scsi_outcome::failed;
    }
  }

  // completed once the whole message is queued for the token; not_sent when none of it is (a
  // packet socket queues a message whole or not at all).
  scsi_outcome::kind_t send_message(std::span<const std::uint8_t> bytes,
                                    steady::time_point deadline) {
    for (;;) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(bytes.size())) return scsi_outcome::completed;
      if (n >= 0) {
        // Part of a message: not a packet socket, so not a token's cable.
        broken_ = true;
        return scsi_outcome::failed;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        broken_ = true;  // EPIPE, ECONNRESET, ENOTCONN, ...
        return scsi_outcome::not_sent;
      }
      if (wait_for(POLLOUT, deadline) != scsi_outcome::completed) return scsi_outcome::not_sent;
    }
  }

  scsi_outcome await_reply(std::uint32_t sequence, scsi_direction direction, std::uint8_t* data,
                           std::uint32_t length, steady::time_point deadline) {
    for (;;) {
      const scsi_outcome::kind_t ready = wait_for(POLLIN, deadline);
      if (ready != scsi_outcome::completed) return outcome_of(ready);
      iovec part{receive_buffer_.data(), receive_buffer_.size()};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        broken_ = true;
        return outcome_of(scsi_outcome::failed);
      }
      if (n == 0) {
        broken_ = true;  // the token closed its end
        return outcome_of(scsi_outcome::failed);
      }
      cable::scsi_reply reply;
      const bool well_formed =
          (message.msg_flags & MSG_TRUNC) == 0 &&
          cable::decode(
              std::span<const std::uint8_t>(receive_buffer_.data(), static_cast<std::size_t>(n)),
              reply);
      // The buffer lives as long as the channel; an answer (a decrypted text, say) must not.
      memory::wipe(receive_buffer_.data(),
                   std::min(static_cast<std::size_t>(n), receive_buffer_.size()));
      if (!well_formed) return outcome_of(scsi_outcome::failed);
      const auto age = static_cast<std::int32_t>(sequence - reply.sequence);
      if (age > 0) continue;  // the late answer of an abandoned request
      if (age < 0) return outcome_of(scsi_outcome::failed);  // answers nothing we asked
      return accept(reply, direction, data, length);
    }
  }

  static scsi_outcome accept(const cable::scsi_reply& reply, scsi_direction direction,
                             std::uint8_t* data, std::uint32_t length) {
    if (reply.transferred > length) return outcome_of(scsi_outcome::failed);
    if (direction == scsi_direction::in) {
      if (reply.data.size() != reply.transferred) return outcome_of(scsi_outcome::failed);
      if (!reply.data.empty()) std::memcpy(data, reply.data.data(), reply.data.size());
    } else if (!reply.data.empty()) {
      return outcome_of(scsi_outcome::failed);
    }
    scsi_outcome outcome;
    outcome.kind = scsi_outcome::completed;
    outcome.scsi_status = reply.status;
    outcome.transferred = reply.transferred;
    return outcome;
  }

  int fd_;
  std::uint32_t sequence_;
  bool broken_ = false;
  memory::wiped_block receive_buffer_{cable::k_reply_header + cable::k_max_transfer};
};

// The process behind a connected Unix socket must run as a trusted user: anyone else's token
// would be handed PINs and keys.
bool peer_is_trusted(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         trusted_owner(peer.uid);
}

// A failed open leaves the device absent: EACCES for a socket or token of someone else,
// ETIMEDOUT for a token that does not take the connection in time, else what the system said.
int connect_cable(std::string_view socket_path, int* os_error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path ||
      socket_path.find('\0') != std::string_view::npos) {
    *os_error = socket_path.empty() ? ENOENT : ENAMETOOLONG;
    if (socket_path.find('\0') != std::string_view::npos) *os_error = EINVAL;
    return -1;
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // The socket file itself, not what a symlink points to.
  struct stat st {};
  if (::lstat(address.sun_path, &st) != 0) {
    *os_error = errno;
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *os_error = ECONNREFUSED;
    return -1;
  }
  if (!trusted_owner(st.st_uid)) {
    *os_error = EACCES;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *os_error = errno;
    return -1;
  }
  const auto fail = [&](int error) {
    *os_error = error;
    ::close(fd);
    return -1;
  };
  // A token that is stopped or never accepts still gets its first connections from the kernel,
  // until its backlog is full; then a blocking connect would wait for ever. A non-blocking one
  // says EAGAIN and leaves nothing to poll for, so it is retried with short pauses until the
  // bound.
  const auto deadline = steady::now() + std::chrono::milliseconds(scsi_default_timeout_ms());
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    if (error == EISCONN) break;
    if (error != EAGAIN && error != EINTR) return fail(error);
    const auto now = steady::now();
    if (now >= deadline) return fail(ETIMEDOUT);
    std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (!peer_is_trusted(fd)) return fail(EACCES);
  return fd;
}

}  // namespace

std::string_view locator_of(std::string_view device_path) {
  // Interface texts never contain the separator; a socket path may, so split at the first one.
  const std::size_t at = device_path.find(k_locator_separator);
  if (at == std::string_view::npos) return {};
  return device_path.substr(at + k_locator_separator.size());
}

std::string make_device_path(std::string_view interface_text, std::string_view locator) {
  std::string path(interface_text);
  path += k_locator_separator;
  path += locator;
  return path;
}

std::unique_ptr<scsi_channel> open_scsi_channel(std::string_view device_path, int* os_error) {
  int ignored = 0;
  if (os_error == nullptr) os_error = &ignored;
  const std::string_view locator = locator_of(device_path);
  if (locator.empty()) {
    *os_error = ENOENT;
    return nullptr;
  }
  if (locator.starts_with(k_vtoken_prefix)) {
    const int fd = connect_cable(locator.substr(k_vtoken_prefix.size()), os_error);
    if (fd < 0) return nullptr;
    return std::make_unique<cable_channel>(fd);
  }
  const std::string node(locator);
  if (node.find('\0') != std::string::npos) {
    *os_error = EINVAL;
    return nullptr;
  }
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *os_error = errno;
    return nullptr;
  }
  return std::make_unique<sg_channel>(fd);
}

std::unique_ptr<scsi_channel> adopt_scsi_channel(std::string_view /*device_path*/,
                                                 std::intptr_t fd) {
  if (fd < 0 || fd > INT32_MAX) return nullptr;
  // A copy of our own: the caller may close its descriptor whenever it likes, and the number may
  // then name an unrelated file of the caller's, which closing it would take away.
  const int descriptor = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return nullptr;
  const auto refuse = [descriptor] {
    ::close(descriptor);
    return nullptr;
  };
  // The descriptor itself tells which channel it is: a caller's path text may say anything.
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) return refuse();
  if (S_ISSOCK(st.st_mode)) {
    // Only a packet socket keeps the cable's message boundaries.
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        type != SOCK_SEQPACKET) {
      return refuse();
    }
    if (!peer_is_trusted(descriptor)) return refuse();
    return std::make_unique<cable_channel>(descriptor);
  }
  return std::make_unique<sg_channel>(descriptor);
}

}  // namespace zq5::platform

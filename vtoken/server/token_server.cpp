// SPDX-License-Identifier: Apache-2.0
#include "server/token_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace zq5::vtoken {
namespace {

void complain(const std::string& text) {
  (void)std::fprintf(stderr, "zq5-vtoken: %s\n", text.c_str());
}

std::string errno_text() {
  return std::strerror(errno);
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// True when a process accepts connections on the socket at path.
bool socket_is_live(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int e = errno;
  ::close(fd);
  return rc == 0 || e == EAGAIN;  // a full backlog still means somebody listens
}

}  // namespace

token_server::token_server(const server_options& options, scsi_target& target)
    : options_(options), target_(target), receive_buffer_(cable::k_max_message + 1) {}

token_server::~token_server() {
  withdraw();
  if (signal_fd_ >= 0) ::close(signal_fd_);
  // Every trace line was flushed as it was written; closing has nothing left to lose.
  if (own_trace_file_ && trace_ != nullptr) (void)std::fclose(trace_);
}

void token_server::trace_line(char prefix, std::span<const std::uint8_t> bytes) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(3 + bytes.size() * 2);
  line += prefix;
  line += ' ';
  for (const std::uint8_t b : bytes) {
    line += k_hex[b >> 4];
    line += k_hex[b & 0x0F];
  }
  line += '\n';
  // Tests read the trace for what was exchanged: a short one is reported, once.
  const bool written =
      std::fwrite(line.data(), 1, line.size(), trace_) == line.size() && std::fflush(trace_) == 0;
  if (!written && !trace_failed_) {
    trace_failed_ = true;
    complain("cannot write the trace: " + errno_text());
  }
}

bool token_server::start(const std::string& socket_name) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) {
    complain("cannot watch signals: " + errno_text());
    return false;
  }

  if (options_.trace) {
    if (options_.trace_file.empty()) {
      trace_ = stderr;
    } else {
      trace_ = std::fopen(options_.trace_file.c_str(), "a");
      if (trace_ == nullptr) {
        complain("cannot open trace file " + options_.trace_file + ": " + errno_text());
        return false;
      }
      own_trace_file_ = true;
    }
    target_.set_apdu_observer(
        [this](std::span<const std::uint8_t> apdu, std::span<const std::uint8_t> answer) {
          trace_line('>', apdu);
          trace_line('<', answer);
        });
  }

  const std::filesystem::path dir(options_.dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    complain("cannot create directory " + dir.string() + ": " + ec.message());
    return false;
  }
  const std::filesystem::path socket_path =
      dir / (socket_name + std::string(cable::k_socket_suffix));
  const std::filesystem::path info_path = dir / (socket_name + std::string(cable::k_info_suffix));
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    complain("socket path too long: " + socket_path.string());
    return false;
  }

  struct stat st = {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      complain(socket_path.string() + " exists and is not a socket");
      return false;
    }
    if (socket_is_live(address)) {
      complain("a token is already listening at " + socket_path.string() +
               " (serial numbers must differ between running tokens)");
      return false;
    }
    ::unlink(socket_path.c_str());  // stale: its process is gone
  }

  // The .info goes first, so that a watcher that sees the socket can always read it.
  cable::token_info info;
  info.channel = "scsi";
  info.vid = 0x5A51;
  info.pid = 0x0005;
  info.vendor = "ZELVAR";
  info.product = "Q5 Token";
  info.serial = target_.store().content().serial;
  const std::filesystem::path temp = dir / ("." + socket_name + ".info.tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << cable::format_info(info);
    out.close();
    if (!out) {
      complain("cannot write " + temp.string());
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  if (::rename(temp.c_str(), info_path.c_str()) != 0) {
    complain("cannot write " + info_path.string() + ": " + errno_text());
    std::filesystem::remove(temp, ec);
    return false;
  }
  info_path_ = info_path;

  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    complain("cannot bind " + socket_path.string() + ": " + errno_text());
    return false;
  }
  socket_path_ = socket_path;
  if (::stat(socket_path.c_str(), &st) == 0) socket_inode_ = st.st_ino;
  if (::listen(listen_fd_, 16) != 0) {
    complain("cannot listen on " + socket_path.string() + ": " + errno_text());
    return false;
  }
  // Whoever started the token waits for this line; it keeps serving either way.
  (void)std::printf("ready %s\n", socket_path.c_str());
  if (std::fflush(stdout) != 0) complain("cannot print the ready line: " + errno_text());
  return true;
}

int token_server::run(const std::string& socket_name) {
  if (!start(socket_name)) {
    withdraw();
    return 1;
  }
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ready_ids;
  while (!vanish_) {
    fds.clear();
    fds.push_back({signal_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    int timeout = -1;
    if (!pending_.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          pending_.front().due - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      complain("poll failed: " + errno_text());
      withdraw();
      return 1;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) > 0) break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // The largest reply (a full cable transfer) is bigger than the default send buffer.
        const int send_buffer = static_cast<int>(cable::k_max_message + 4096);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        connections_.push_back({fd, next_connection_id_++});
      }
    }
    ready_ids.clear();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ready_ids.push_back(connections_[i - 2].id);
    }
    for (const std::uint64_t id : ready_ids) {
      auto it = std::find_if(connections_.begin(), connections_.end(),
                             [id](const connection& c) { return c.id == id; });
      if (it != connections_.end()) serve_connection(*it);
      if (vanish_) break;
    }
    if (!vanish_) send_due_replies();
  }
  withdraw();
  return 0;
}

void token_server::serve_connection(connection& c) {
  const std::uint64_t id = c.id;
  const int fd = c.fd;
  for (;;) {
    const ssize_t n = ::recv(fd, receive_buffer_.data(), receive_buffer_.size(), MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_connection(id);
      return;
    }
    if (static_cast<std::size_t>(n) > receive_buffer_.size()) continue;  // oversized: not ours

    cable::scsi_request request;
    if (!cable::decode(
            std::span<const std::uint8_t>(receive_buffer_.data(), static_cast<std::size_t>(n)),
            request))
      continue;  // no sequence number to answer to

    const cdb_kind kind = classify(request);
    if (kind == cdb_kind::apdu_out) {
      ++apdu_count_;
      // Faults aim at the answer of one command; a newer command replaces that answer.
      drop_next_answer_ = options_.drop_answer == apdu_count_;
      corrupt_next_answer_ = options_.corrupt_answer == apdu_count_;
      if (options_.vanish_after == apdu_count_) {
        vanish_ = true;
        return;
      }
    }
    cable::scsi_reply reply = target_.handle(request);
    if (kind == cdb_kind::answer_in && drop_next_answer_) {
      drop_next_answer_ = false;
      continue;
    }
    if (kind == cdb_kind::answer_in && corrupt_next_answer_ && !reply.data.empty()) {
      corrupt_next_answer_ = false;
      reply.data[0] = static_cast<std::uint8_t>(~k_frame_tag);
    }
    queue_reply(id, cable::encode(reply));
    send_due_replies();
    if (std::none_of(connections_.begin(), connections_.end(),
                     [id](const connection& x) { return x.id == id; }))
      return;
  }
}

void token_server::queue_reply(std::uint64_t connection_id, std::vector<std::uint8_t> bytes) {
  pending_.push_back(
      {connection_id,
       std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.delay_ms),
       std::move(bytes)});
}

void token_server::send_due_replies() {
  const auto now = std::chrono::steady_clock::now();
  // One delay for every reply keeps the queue in due order.
  while (!pending_.empty() && pending_.front().due <= now) {
    pending_reply reply = std::move(pending_.front());
    pending_.pop_front();
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const connection& c) { return c.id == reply.connection_id; });
    if (it == connections_.end()) continue;
    const ssize_t sent = ::send(it->fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
    // A host that does not take its replies loses its connection rather than stall the token.
    if (sent != static_cast<ssize_t>(reply.bytes.size())) close_connection(reply.connection_id);
  }
}

void token_server::close_connection(std::uint64_t id) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [id](const connection& c) { return c.id == id; });
  if (it == connections_.end()) return;
  ::close(it->fd);
  connections_.erase(it);
  std::erase_if(pending_, [id](const pending_reply& r) { return r.connection_id == id; });
}

void token_server::withdraw() {
  if (!socket_path_.empty()) {
    // Only our own socket: a newer token of the same name may have replaced a stale one.
    struct stat st = {};
    if (::stat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_inode_)
      ::unlink(socket_path_.c_str());
    socket_path_.clear();
  }
  if (!info_path_.empty()) {
    ::unlink(info_path_.c_str());
    info_path_.clear();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (const connection& c : connections_) ::close(c.fd);
  connections_.clear();
  pending_.clear();
}

}  // namespace zq5::vtoken

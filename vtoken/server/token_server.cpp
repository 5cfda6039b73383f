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
#include <optional>

#include "server/token_directory.h"
#include "server/trace.h"

namespace zq5::vtoken {
namespace {

void complain(const std::string& text) {
  static_cast<void>(std::fprintf(stderr, "zq5-vtoken: %s\n", text.c_str()));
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

constexpr auto k_accept_pause = std::chrono::milliseconds(100);

// True when a process accepts connections on the socket at path. Non-blocking, so that the
// full backlog of a busy token answers at once instead of stalling the start.
bool socket_is_live(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;  // no telling: leave the socket alone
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
  if (own_trace_file_ && trace_ != nullptr) static_cast<void>(std::fclose(trace_));
}

bool token_server::open_trace() {
  if (options_.trace_file.empty()) {
    trace_ = stderr;
  } else {
    std::string why;
    bool created = false;
    unique_fd fd = open_regular_file(AT_FDCWD, options_.trace_file, O_WRONLY | O_APPEND, true, &why,
                                     nullptr, &created);
    if (!fd) {
      complain("trace file " + why);
      return false;
    }
    // An existing file gets more commands only when it is as private as a new one; a second
    // link could be a planted hard link to another file of this user.
    struct stat st {};
    if (!created && (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
                     (st.st_mode & 077) != 0 || st.st_nlink != 1)) {
      complain("trace file " + options_.trace_file +
               " exists and is not a private file of this user (its owner, no access for "
               "group or others, one link); refused");
      return false;
    }
    trace_ = ::fdopen(fd.get(), "a");
    if (trace_ == nullptr) {
      complain("cannot open trace file " + options_.trace_file + ": " + errno_text());
      return false;
    }
    fd.release();
    own_trace_file_ = true;
  }
  target_.set_apdu_observer(
      [this](std::span<const std::uint8_t> apdu, std::span<const std::uint8_t> answer) {
        const bool open = options_.trace_secrets;
        const std::string lines =
            trace_line('>', apdu, open ? byte_range{} : secret_part(apdu)) +
            trace_line('<', answer, open ? byte_range{} : secret_answer_part(apdu, answer));
        static_cast<void>(std::fwrite(lines.data(), 1, lines.size(), trace_));
        static_cast<void>(std::fflush(trace_));
      });
  return true;
}

bool token_server::clear_stale_files(const std::string& socket_file, const std::string& info_file,
                                     const std::filesystem::path& socket_path) {
  const std::filesystem::path dir(dir_);
  struct stat st {};
  if (::fstatat(dir_fd_.get(), socket_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      complain(socket_path.string() + " exists and is not a socket; left alone");
      return false;
    }
    if (st.st_uid != ::geteuid()) {
      complain(socket_path.string() + " belongs to uid " + std::to_string(st.st_uid) +
               "; left alone");
      return false;
    }
    // A socket of this user in a directory nobody else can change, so the probe reaches the
    // socket just examined.
    sockaddr_un address{};
    fill_address(socket_path, address);
    if (socket_is_live(address)) {
      complain("a token is already listening at " + socket_path.string() +
               " (serial numbers must differ between running tokens)");
      return false;
    }
    // Stale: the token that made it is gone.
    if (::unlinkat(dir_fd_.get(), socket_file.c_str(), 0) != 0 && errno != ENOENT) {
      complain("cannot remove stale " + socket_path.string() + ": " + errno_text());
      return false;
    }
  } else if (errno != ENOENT) {
    complain("cannot examine " + socket_path.string() + ": " + errno_text());
    return false;
  }
  // With no live socket beside it, an .info of this user is the leftover of a token of this
  // name that died; anything else in its place is not ours to replace.
  if (::fstatat(dir_fd_.get(), info_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    complain((dir / info_file).string() +
             " exists and is not a regular file of this user; left alone");
    return false;
  }
  return true;
}

bool token_server::write_info(const std::string& info_file) {
  const std::filesystem::path dir(dir_);
  cable::token_info info;
  info.channel = "scsi";
  info.vid = 0x5A51;
  info.pid = 0x0005;
  info.vendor = "ZELVAR";
  info.product = "Q5 Token";
  info.serial = target_.store().content().serial;
  const std::string text = cable::format_info(info);

  std::string temp;
  std::string why;
  unique_fd fd = create_temp_file(dir_fd_.get(), "." + info_file + ".", &temp, &why);
  if (!fd) {
    complain("cannot write " + (dir / info_file).string() + ": " + why);
    return false;
  }
  struct stat st {};
  bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fstat(fd.get(), &st) == 0;
  ok = ::close(fd.release()) == 0 && ok;
  if (ok) ok = ::renameat(dir_fd_.get(), temp.c_str(), dir_fd_.get(), info_file.c_str()) == 0;
  if (!ok) {
    complain("cannot write " + (dir / info_file).string() + ": " + errno_text());
    ::unlinkat(dir_fd_.get(), temp.c_str(), 0);
    return false;
  }
  info_file_ = {info_file, st.st_dev, st.st_ino};
  return true;
}

bool token_server::start(const std::string& socket_name) {
  // From here on a stop request is an event of the serving loop, which withdraws the files.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    complain("cannot block signals: " + errno_text());
    return false;
  }
  signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) {
    complain("cannot watch signals: " + errno_text());
    return false;
  }

  std::string why;
  dir_ = options_.dir;
  if (!options_.dir_notice.empty()) complain(options_.dir_notice);
  dir_fd_ = open_private_directory(dir_, true, &why);
  if (!dir_fd_ && options_.dir_defaulted) {
    // Someone else may have taken the per-user name after the default was chosen: choose again.
    const token_directory_choice again = default_token_directory();
    if (again.path != dir_) {
      if (!again.notice.empty()) complain(again.notice);
      dir_ = again.path;
      dir_fd_ = open_private_directory(dir_, true, &why);
    }
  }
  if (!dir_fd_) {
    complain("virtual token directory " + why);
    return false;
  }
  if (options_.trace && !open_trace()) return false;

  socket_name_ = socket_name;
  return announce();
}

bool token_server::announce() {
  const std::filesystem::path dir(dir_);
  const std::string socket_file = socket_name_ + std::string(cable::k_socket_suffix);
  const std::string info_file = socket_name_ + std::string(cable::k_info_suffix);
  const std::filesystem::path socket_path = dir / socket_file;
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    complain("socket path too long: " + socket_path.string());
    return false;
  }
  if (!clear_stale_files(socket_file, info_file, socket_path)) return false;

  // The .info goes first, so that a watcher that sees the socket can always read it.
  if (!write_info(info_file)) return false;

  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    complain("cannot create a socket: " + errno_text());
    return false;
  }
  // bind never follows a symbolic link in its last component; the mask makes the socket 0600.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) {
    complain("cannot bind " + socket_path.string() + ": " + std::strerror(bind_error));
    return false;
  }
  struct stat st {};
  if (::fstatat(dir_fd_.get(), socket_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    socket_file_ = {socket_file, st.st_dev, st.st_ino};
  if (::listen(listen_fd_, 16) != 0) {
    complain("cannot listen on " + socket_path.string() + ": " + errno_text());
    return false;
  }
  std::printf("ready %s\n", socket_path.c_str());
  static_cast<void>(std::fflush(stdout));
  plugged_ = true;
  if (options_.unplug_after_ms > 0) {
    next_toggle_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.unplug_after_ms);
  }
  return true;
}

bool token_server::toggle_plug() {
  next_toggle_.reset();
  if (!plugged_) return announce();
  withdraw();
  plugged_ = false;
  std::printf("unplugged\n");
  static_cast<void>(std::fflush(stdout));
  if (options_.replug_after_ms > 0) {
    next_toggle_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.replug_after_ms);
  }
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
    const auto now = std::chrono::steady_clock::now();
    const bool room = connections_.size() < k_max_connections;
    const bool listening = room && now >= accept_paused_until_;
    fds.clear();
    fds.push_back({signal_fd_, POLLIN, 0});
    // A negative descriptor is skipped by poll: the listener rests while the token is full.
    fds.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
    for (const connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    std::optional<std::chrono::steady_clock::time_point> wake;
    if (!pending_.empty()) wake = pending_.front().due;
    if (room && !listening && (!wake || accept_paused_until_ < *wake)) wake = accept_paused_until_;
    if (next_toggle_ && (!wake || *next_toggle_ < *wake)) wake = next_toggle_;
    int timeout = -1;
    if (wake) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now);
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
    if ((fds[1].revents & POLLIN) != 0) accept_connections();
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
    if (next_toggle_ && std::chrono::steady_clock::now() >= *next_toggle_ && !toggle_plug()) {
      withdraw();
      return 1;
    }
  }
  withdraw();
  return 0;
}

void token_server::accept_connections() {
  while (connections_.size() < k_max_connections) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        accept_paused_until_ = std::chrono::steady_clock::now() + k_accept_pause;
      return;
    }
    // The largest reply (a full cable transfer) is bigger than the default send buffer.
    const int send_buffer = static_cast<int>(cable::k_max_message + 4096);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    connections_.push_back({fd, next_connection_id_++});
  }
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
      // Once: the target keeps the answer, and the host's next read gets it.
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

void token_server::queue_reply(std::uint64_t connection_id, cable::message_bytes bytes) {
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
  accept_paused_until_ = {};  // a descriptor is free again
  std::erase_if(pending_, [id](const pending_reply& r) { return r.connection_id == id; });
}

void token_server::remove_own(own_file& file) {
  if (file.name.empty()) return;
  // Only what this process made: a newer token of the same name may have replaced it.
  struct stat st {};
  if (dir_fd_ && ::fstatat(dir_fd_.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == file.device && st.st_ino == file.inode)
    ::unlinkat(dir_fd_.get(), file.name.c_str(), 0);
  file = {};
}

void token_server::withdraw() {
  remove_own(socket_file_);
  remove_own(info_file_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (const connection& c : connections_) ::close(c.fd);
  connections_.clear();
  pending_.clear();
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// The built zq5-vtoken as a child process, and a host that talks to it with the cable format.
// A child never outlives its test: it is killed and reaped with its object, and killed by the
// kernel if the test process dies first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cable/vcable.h"
#include "test_util.h"

namespace zq5::vtoken::test {

// An environment variable for the child: set to a value, or removed (nullopt).
using env_setting = std::pair<std::string, std::optional<std::string>>;

struct launch {
  std::vector<std::string> args;
  std::vector<env_setting> env;
  rlim_t max_files = 0;  // RLIMIT_NOFILE of the child; 0 keeps the test's own
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class token_process {
 public:
  explicit token_process(std::vector<std::string> args)
      : token_process(launch{std::move(args), {}, 0}) {}
  explicit token_process(launch how) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    err_ = ::memfd_create("zq5-vtoken-stderr", MFD_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
      ::dup2(out[1], STDOUT_FILENO);
      if (err_ >= 0) ::dup2(err_, STDERR_FILENO);
      // A key in the developer's environment must not change what the tests expect.
      ::unsetenv("ZQ5_VTOKEN_DEVAUTH_KEY");
      for (const env_setting& e : how.env) {
        if (e.second) {
          ::setenv(e.first.c_str(), e.second->c_str(), 1);
        } else {
          ::unsetenv(e.first.c_str());
        }
      }
      if (how.max_files != 0) {
        const rlimit limit{how.max_files, how.max_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
      }
      std::vector<char*> argv;
      std::string path = ZQ5_VTOKEN_PATH;
      argv.push_back(path.data());
      for (std::string& a : how.args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~token_process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  token_process(const token_process&) = delete;
  token_process& operator=(const token_process&) = delete;

  pid_t pid() const { return pid_; }

  // The first line on standard output, or nothing within the time-out.
  std::optional<std::string> first_line(int timeout_ms = 10000) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // The wait status once the process ended, or nothing when it is still running at the
  // time-out (it is then killed by the destructor).
  std::optional<int> wait_status(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }

  // Exit status, or -1 when it did not end normally within the time-out.
  int wait_exit(int timeout_ms = 10000) {
    const std::optional<int> status = wait_status(timeout_ms);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Everything the process wrote to standard error so far.
  std::string error_text() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(err_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  // User plus system CPU time the process has used, from /proc/<pid>/stat.
  double cpu_seconds() const {
    const std::string stat = read_text("/proc/" + std::to_string(pid_) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state (3) ... utime (14) and stime (15).
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    long long utime = 0;
    long long stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

class host_connection {
 public:
  // With a time-out, a connect that finds the listening backlog full waits at most that long
  // for room; without, it waits as long as it takes.
  explicit host_connection(const std::string& path, int connect_timeout_ms = 0) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect_timeout_ms > 0) {
      const timeval timeout{connect_timeout_ms / 1000, (connect_timeout_ms % 1000) * 1000};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~host_connection() { close(); }
  host_connection(const host_connection&) = delete;
  host_connection& operator=(const host_connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(const cable::scsi_request& request) {
    const cable::message_bytes message = cable::encode(request);
    ASSERT_EQ(::send(fd_, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
  }

  // The next reply; nothing when none arrives in time. *closed is set when the peer hung up.
  std::optional<cable::scsi_reply> receive(int timeout_ms, bool* closed = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    bytes buffer(cable::k_max_message);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return std::nullopt;
    }
    cable::scsi_reply reply;
    if (!cable::decode(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                       reply))
      return std::nullopt;
    return reply;
  }

  std::optional<cable::scsi_reply> exchange(const cable::scsi_request& request,
                                            int timeout_ms = 5000) {
    send(request);
    return receive(timeout_ms);
  }

 private:
  int fd_ = -1;
};

inline constexpr std::uint8_t k_apdu_out[12] = {0xFE, 0x01, 'Z', 'U', 'D', 'E',
                                                'Z',  'E',  'Z', 'E', 'Z', 0};
inline constexpr std::uint8_t k_answer_in[12] = {0xFE, 0x02, 'Z', 'U', 'D', 'E',
                                                 'Z',  'E',  'Z', 'E', 'Z', 0};
inline const bytes k_get_dev_info = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

inline cable::scsi_request apdu_request(std::uint32_t sequence, const bytes& apdu) {
  cable::scsi_request r;
  r.sequence = sequence;
  r.dir = cable::direction::out;
  r.cdb_length = 12;
  std::memcpy(r.cdb, k_apdu_out, 12);
  // Built at its final size: GCC 12 misreads an insert behind a 3-byte list as out of bounds.
  r.data.assign(apdu.size() + 3, 0);
  r.data[0] = 0x12;
  r.data[1] = static_cast<std::uint8_t>(apdu.size() >> 8);
  r.data[2] = static_cast<std::uint8_t>(apdu.size());
  std::copy(apdu.begin(), apdu.end(), r.data.begin() + 3);
  r.transfer_length = static_cast<std::uint32_t>(r.data.size());
  return r;
}

inline cable::scsi_request answer_request(std::uint32_t sequence) {
  cable::scsi_request r;
  r.sequence = sequence;
  r.dir = cable::direction::in;
  r.cdb_length = 12;
  std::memcpy(r.cdb, k_answer_in, 12);
  r.transfer_length = 2051;
  return r;
}

inline cable::scsi_request inquiry_request(std::uint32_t sequence) {
  cable::scsi_request r;
  r.sequence = sequence;
  r.dir = cable::direction::in;
  r.cdb_length = 12;
  r.cdb[0] = 0x12;
  r.cdb[4] = 0x80;
  r.transfer_length = 128;
  return r;
}

// Runs one command APDU and returns its answer (data, SW1 SW2); empty when anything failed.
inline bytes run_apdu(host_connection& host, std::uint32_t& sequence, const bytes& apdu) {
  if (!host.exchange(apdu_request(sequence++, apdu))) return {};
  const std::optional<cable::scsi_reply> reply = host.exchange(answer_request(sequence++));
  if (!reply || reply->data.size() < 5 || reply->data[0] != 0x12) return {};
  return bytes(reply->data.begin() + 3, reply->data.end());
}

}  // namespace zq5::vtoken::test

// SPDX-License-Identifier: Apache-2.0
// The socket side of zq5-vtoken: announcement files, the listening SOCK_SEQPACKET socket, a
// poll loop over every host connection, tracing and fault injection around one scsi_target.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "core/scsi_target.h"
#include "server/options.h"

namespace zq5::vtoken {

class token_server {
 public:
  token_server(const server_options& options, scsi_target& target);
  ~token_server();
  token_server(const token_server&) = delete;
  token_server& operator=(const token_server&) = delete;

  // Announces the token, listens and serves until SIGTERM/SIGINT or a planned vanish.
  // Returns the process exit status; a start failure is reported on standard error.
  int run(const std::string& socket_name);

 private:
  struct connection {
    int fd;
    std::uint64_t id;
  };
  struct pending_reply {
    std::uint64_t connection_id;
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  bool start(const std::string& socket_name);
  void serve_connection(connection& c);
  void queue_reply(std::uint64_t connection_id, std::vector<std::uint8_t> bytes);
  void send_due_replies();
  void close_connection(std::uint64_t id);
  void withdraw();  // removes socket and .info, closes every connection
  void trace_line(char prefix, std::span<const std::uint8_t> bytes);

  const server_options& options_;
  scsi_target& target_;
  std::filesystem::path socket_path_;
  std::filesystem::path info_path_;
  ino_t socket_inode_ = 0;
  int listen_fd_ = -1;
  int signal_fd_ = -1;
  std::vector<connection> connections_;
  std::uint64_t next_connection_id_ = 1;
  std::deque<pending_reply> pending_;
  std::vector<std::uint8_t> receive_buffer_;
  std::FILE* trace_ = nullptr;
  bool own_trace_file_ = false;
  bool trace_failed_ = false;

  std::uint64_t apdu_count_ = 0;
  bool drop_next_answer_ = false;
  bool corrupt_next_answer_ = false;
  bool vanish_ = false;
};

}  // namespace zq5::vtoken

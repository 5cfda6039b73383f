// SPDX-License-Identifier: Apache-2.0
// The socket side of zq5-vtoken: announcement files, the listening SOCK_SEQPACKET socket, a
// poll loop over every host connection, tracing and fault injection around one scsi_target.
// Everything it creates is private to its user and made without following symbolic links.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/private_files.h"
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

  // More hosts wait in the listening backlog until one of these goes.
  static constexpr std::size_t k_max_connections = 64;

 private:
  struct connection {
    int fd;
    std::uint64_t id;
  };
  struct pending_reply {
    std::uint64_t connection_id;
    std::chrono::steady_clock::time_point due;
    cable::message_bytes bytes;
  };

  // A file of the token directory as this process made it, so that only that file is removed.
  struct own_file {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
  };

  bool start(const std::string& socket_name);
  // Writes the .info, then binds and listens on the socket: the token is plugged in.
  bool announce();
  // Plugged in or out on the schedule of --unplug-after and --replug-after.
  bool toggle_plug();
  bool open_trace();
  bool clear_stale_files(const std::string& socket_file, const std::string& info_file,
                         const std::filesystem::path& socket_path);
  bool write_info(const std::string& info_file);
  void accept_connections();
  void serve_connection(connection& c);
  void queue_reply(std::uint64_t connection_id, cable::message_bytes bytes);
  void send_due_replies();
  void close_connection(std::uint64_t id);
  void withdraw();  // removes socket and .info, closes every connection
  void remove_own(own_file& file);

  const server_options& options_;
  scsi_target& target_;
  std::string dir_;  // the virtual token directory in use
  unique_fd dir_fd_;
  own_file socket_file_;
  own_file info_file_;
  int listen_fd_ = -1;
  // Out of descriptors (EMFILE and the like): the listener rests until then, or until a
  // connection closes, instead of waking poll at once for a connection it cannot take.
  std::chrono::steady_clock::time_point accept_paused_until_{};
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
  std::string socket_name_;
  bool plugged_ = false;
  std::optional<std::chrono::steady_clock::time_point> next_toggle_;
};

}  // namespace zq5::vtoken

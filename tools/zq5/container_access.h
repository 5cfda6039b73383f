// SPDX-License-Identifier: Apache-2.0
// What the container and certificate commands share: the token and an application, the user
// PIN verified first for commands that change something, and local files read and written whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_access.h"
#include "cli_fwd.h"
#include "token_select.h"

namespace zq5::cli {

struct container_request {
  std::string application;
  std::string container;
  secret_sources pin;
};

// The token, the application and, for changes, the verified user PIN, for one command.
class container_session : public app_session {
 public:
  container_session(const global_options& options, container_request& r, token_access access);
};

// A container of the session's application, open for the life of the object.
class open_container {
 public:
  open_container(const global_options& options, const container_session& session,
                 const container_request& r);
  ~open_container();
  open_container(const open_container&) = delete;
  open_container& operator=(const open_container&) = delete;
  HCONTAINER handle() const { return handle_; }
  int exit() const { return exit_; }

 private:
  HCONTAINER handle_ = nullptr;
  int exit_ = exit_ok;
};

// The application and container positionals and the PIN options of a container command.
CLI::App* container_command(CLI::App& group, const char* name, const char* help,
                            container_request& r, bool with_container);

// A whole local file, or stdin for "" and "-", of at most `limit` bytes; false with the message
// out when it cannot be read or is longer.
bool read_input(const global_options& options, const std::string& path, std::size_t limit,
                std::vector<std::uint8_t>& data, int& exit);
// Writes to stdout, or to the file (a new one 0600) complete or not at all; false with the
// message out.
bool write_output(const global_options& options, const std::string& path,
                  const std::vector<std::uint8_t>& data, int& exit);

}  // namespace zq5::cli

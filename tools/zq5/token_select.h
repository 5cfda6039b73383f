// SPDX-License-Identifier: Apache-2.0
// Which token a command uses. -d names it by serial number, in any case as long as that names
// one token; without -d the only token present is used. With several present, a command that
// changes a token refuses and lists them, and a command that only reads names the one it used.
#pragma once

#include <string>
#include <vector>

#include "global_options.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::cli {

enum class token_access { reads, changes };

// The serial numbers of the tokens present; on failure an empty list and the status.
std::vector<std::string> list_token_names(ULONG& status);

// The serial numbers among `present` that `wanted` names: the exact one, else every one equal
// to it apart from ASCII case.
std::vector<std::string> matching_tokens(const std::string& wanted,
                                         const std::vector<std::string>& present);

// A connection to the token of the command line, for one command.
class token_connection {
 public:
  token_connection(const global_options& options, token_access access);
  ~token_connection();
  token_connection(const token_connection&) = delete;
  token_connection& operator=(const token_connection&) = delete;

  // null when no token could be connected; exit() then says why (the message is out).
  DEVHANDLE handle() const { return handle_; }
  const std::string& serial() const { return serial_; }
  int exit() const { return exit_; }

 private:
  int select(const global_options& options, token_access access);

  DEVHANDLE handle_ = nullptr;
  std::string serial_;
  int exit_ = exit_ok;
};

}  // namespace zq5::cli

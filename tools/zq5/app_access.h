// SPDX-License-Identifier: Apache-2.0
// What the application, PIN and file commands share: an application opened for one command,
// PINs read through the secret input (never required on the command line), rights by name, and
// PIN failures in words ("wrong PIN, 4 tries left").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "global_options.h"
#include "login_scope.h"
#include "secret_input.h"
#include "token_select.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::cli {

// --pin, --pin-env, --pin-fd; ZQ5_PIN when none is named. Its prompt names the PIN's type.
extern const secret_spec k_pin;

// An application of the connected token, open for the life of the object.
class open_app {
 public:
  open_app(const global_options& options, const token_connection& connection,
           const std::string& name);
  ~open_app();
  open_app(const open_app&) = delete;
  open_app& operator=(const open_app&) = delete;

  // null when it could not be opened; exit() then says why (the message is out).
  HAPPLICATION handle() const { return handle_; }
  int exit() const { return exit_; }

 private:
  HAPPLICATION handle_ = nullptr;
  int exit_ = exit_ok;
};

// The token and one of its applications for one command, with a PIN of the application
// (`pin_type`) verified first when one is asked for. The login ends with the session.
class app_session {
 public:
  app_session(const global_options& options, const std::string& application, token_access access,
              std::optional<ULONG> pin_type, secret_sources& pin);
  bool ok() const { return exit_ == exit_ok; }
  int exit() const { return exit_; }
  HAPPLICATION app() const { return app_->handle(); }
  DEVHANDLE device() const { return connection_.handle(); }
  const std::string& serial() const { return connection_.serial(); }

 private:
  token_connection connection_;
  std::unique_ptr<open_app> app_;
  std::unique_ptr<login_scope> login_;  // ends before the application is closed
  int exit_ = exit_ok;
};

// "administrator" or "user".
std::string pin_name(ULONG type);
// The secret spec of a PIN for its prompt ("user PIN"), with the option names of `base`.
secret_spec pin_spec(const secret_spec& base, const std::string& what);

// Reads a PIN of at most 16 characters; an exit code.
int read_pin(const global_options& options, const secret_spec& spec, secret_sources& sources,
             bool confirm, const std::string& prompt_for, memory::wiped_bytes& pin);

// A failed PIN function: wrong PIN with the tries left, a blocked PIN, or the status in words.
// Returns the exit code.
int report_pin_failure(const global_options& options, const std::string& what, ULONG status,
                       ULONG tries);

// Verifies a PIN of the login's application read from `sources`; an exit code, failures
// reported.
int verify_app_pin(const global_options& options, login_scope& login, ULONG type,
                   secret_sources& sources, const std::string& prompt_for);

// Rights by name (nobody, admin, user, either, anyone) or number (0x10); none when neither.
std::optional<ULONG> parse_rights(const std::string& text);
std::string rights_name(ULONG rights);

// Splits a list of names, each ended by a zero byte, the list by an empty name; never reads
// past `size` bytes.
std::vector<std::string> split_names(const char* list, std::size_t size);

}  // namespace zq5::cli

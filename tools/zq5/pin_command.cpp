// SPDX-License-Identifier: Apache-2.0
// zq5 pin: the PINs of an application. verify, change, unblock (the administrator PIN sets a
// new user PIN), info (the tries left), logout. PINs are read as secrets: from the terminal
// without echo, an environment variable or a file descriptor; on the command line only with a
// warning. The token keeps a verified PIN as the application's state; each command ends the
// login it made before it exits, and logout ends one that another program left.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "app_access.h"
#include "cli.h"
#include "output.h"
#include "token_select.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// Both uses pass this through pin_spec with wording that says whose PIN is meant, such as "new
// user PIN"; k_admin_pin is used as it stands.
const secret_spec k_new_pin{"new PIN", "new-pin", "ZQ5_NEW_PIN", ""};
const secret_spec k_admin_pin{"administrator PIN", "admin-pin", "ZQ5_ADMIN_PIN", ""};

// What the parser fills in for one pin subcommand. Each subcommand registers options for only some
// of these fields; the rest keep their defaults and its run function does not read them.
struct pin_request {
  std::string application;
  bool admin = false;
  secret_sources pin;
  secret_sources new_pin;
  secret_sources admin_pin;

  // Meaningful for verify and change, which offer --admin. Without the flag it yields USER_TYPE.
  ULONG type() const { return admin ? ADMIN_TYPE : USER_TYPE; }
};

// Needs an open connection for the serial, so prompts shown before connecting name the application
// alone. For application APP on token Q5V0002 it gives "APP" in quotes, then: on Q5V0002.
std::string where(const token_connection& c, const std::string& application) {
  return fmt::format("\"{}\" on {}", application, c.serial());
}

// Connects and opens the application before it deals with the PIN, unlike change and unblock, so a
// missing token or application is reported first.
int run_verify(const global_options& options, pin_request& r) {
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::reads);
  if (c.handle() == nullptr) return c.exit();
  const open_app app(options, c, r.application);
  if (app.handle() == nullptr) return app.exit();
  // Declared after the connection and the application, so it is destroyed before them: the login
  // is cleared while the application handle is still open. Moving it above either would break
  // that.
  login_scope login(app.handle(), where(c, r.application));
  if (const int rc = verify_app_pin(options, login, r.type(), r.pin, where(c, r.application));
      rc != exit_ok) {
    return rc;
  }
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("serial", c.serial()).str("pin", pin_name(r.type())));
  } else {
    success_line(options,
                 fmt::format("{} PIN of {} verified", pin_name(r.type()), where(c, r.application)));
  }
  // The result is already written to the stdout buffer here; the login itself ends just after,
  // when the scope is destroyed.
  return exit_ok;
}

// Collects both PINs before loading the library or touching the token, so a PIN that cannot be
// read ends the command with nothing changed and no token function called.
int run_change(const global_options& options, pin_request& r) {
  memory::wiped_bytes old_pin;
  memory::wiped_bytes new_pin;
  // Used for the prompts, the failure message and the result alike, so with --admin they all name
  // the same PIN that r.type() selects for the library call.
  const std::string name = pin_name(r.type());
  const std::string prompt = "the application " + r.application;
  if (const int rc = read_pin(options, pin_spec(k_pin, "current " + name + " PIN"), r.pin, false,
                              prompt, old_pin);
      rc != exit_ok) {
    return rc;
  }
  if (const int rc = read_pin(options, pin_spec(k_new_pin, "new " + name + " PIN"), r.new_pin, true,
                              prompt, new_pin);
      rc != exit_ok) {
    return rc;
  }
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  const open_app app(options, c, r.application);
  if (app.handle() == nullptr) return app.exit();
  // Must come after the application is opened and stay in scope to the end of the function: its
  // destructor clears the state on the success and failure returns alike.
  login_scope login(app.handle(), where(c, r.application));
  ULONG tries = 0;
  const ULONG status = login.change(r.type(), reinterpret_cast<char*>(old_pin.data()),
                                    reinterpret_cast<char*>(new_pin.data()), &tries);
  // The library may have verified the current PIN before refusing the new one. The scope noted the
  // call before making it, so this return clears that login too.
  if (status != SAR_OK) {
    return report_pin_failure(
        options, "changing the " + name + " PIN of " + where(c, r.application), status, tries);
  }
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("serial", c.serial()).str("pin", name));
  } else {
    success_line(options, fmt::format("{} PIN of {} changed", name, where(c, r.application)));
  }
  return exit_ok;
}

// Follows the same order as run_change, secrets first and token second, but authenticates with the
// administrator PIN and sets the user PIN. No PIN type is passed, and r.type() plays no part.
int run_unblock(const global_options& options, pin_request& r) {
  memory::wiped_bytes admin;
  memory::wiped_bytes new_pin;
  const std::string prompt = "the application " + r.application;
  if (const int rc = read_pin(options, k_admin_pin, r.admin_pin, false, prompt, admin);
      rc != exit_ok) {
    return rc;
  }
  if (const int rc =
          read_pin(options, pin_spec(k_new_pin, "new user PIN"), r.new_pin, true, prompt, new_pin);
      rc != exit_ok) {
    return rc;
  }
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  const open_app app(options, c, r.application);
  if (app.handle() == nullptr) return app.exit();
  // Unblocking presents the administrator PIN, which may leave that login in effect on the token;
  // the scope ends it on each return below.
  login_scope login(app.handle(), where(c, r.application));
  ULONG tries = 0;
  const ULONG status = login.unblock(reinterpret_cast<char*>(admin.data()),
                                     reinterpret_cast<char*>(new_pin.data()), &tries);
  // The wording adds "(administrator PIN)" because tries comes from a call that presents that PIN,
  // while the operation named is on the user PIN.
  if (status != SAR_OK) {
    return report_pin_failure(
        options, "unblocking the user PIN of " + where(c, r.application) + " (administrator PIN)",
        status, tries);
  }
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("serial", c.serial()).str("pin", "user"));
  } else {
    success_line(options, fmt::format("user PIN of {} unblocked and set", where(c, r.application)));
  }
  return exit_ok;
}

// Ends the application's security state on the token, whoever verified the PIN.
int run_logout(const global_options& options, const pin_request& r) {
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  const open_app app(options, c, r.application);
  if (app.handle() == nullptr) return app.exit();
  // Called directly, not through a login_scope: a scope clears only after a PIN function was
  // called through it, and logout calls none, so its destructor would do nothing.
  const ULONG status = skf().ClearSecureState(app.handle());
  if (status != SAR_OK) {
    return report_failure(options, "ending the login of " + where(c, r.application), status);
  }
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("serial", c.serial()).str("application", r.application));
  } else {
    success_line(options, fmt::format("login of {} ended", where(c, r.application)));
  }
  return exit_ok;
}

// Needs no PIN and so makes no login to clear. In text mode each PIN is printed as soon as it is
// read; with --json both are gathered into one object first.
int run_info(const global_options& options, const pin_request& r) {
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::reads);
  if (c.handle() == nullptr) return c.exit();
  const open_app app(options, c, r.application);
  if (app.handle() == nullptr) return app.exit();
  json_object out = result_object(true, "SAR_OK").str("serial", c.serial());
  // The braces give both constants the type ULONG, which the initializer list needs to deduce a
  // single element type.
  for (const ULONG type : {ULONG{ADMIN_TYPE}, ULONG{USER_TYPE}}) {
    ULONG max = 0;
    ULONG left = 0;
    BOOL is_default = 0;
    const ULONG status = skf().GetPINInfo(app.handle(), type, &max, &left, &is_default);
    // One refused query ends the command. A failure on the second PIN leaves the first one's text
    // line already written, but with --json the half-filled object is dropped.
    if (status != SAR_OK) {
      return report_failure(
          options,
          "reading the " + pin_name(type) + " PIN information of " + where(c, r.application),
          status);
    }
    if (options.json) {
      // Blocked is derived, not reported by the token: it is true exactly when no tries are left.
      // With max 10 and left 3 it is false; with left 0 it is true.
      out.raw(pin_name(type), json_object()
                                  .num("max_tries", max)
                                  .num("tries_left", left)
                                  .boolean("blocked", left == 0)
                                  .boolean("default", is_default != 0)
                                  .text());
    } else {
      // With max 10, left 0 and the default flag set, the line ends "0 of 10 tries left (blocked),
      // still the default PIN"; with left 3 and no flag it ends at "left".
      fmt::print("{} PIN: {} of {} tries left{}{}\n", pin_name(type), left, max,
                 left == 0 ? " (blocked)" : "", is_default != 0 ? ", still the default PIN" : "");
    }
  }
  // Sent only once both PINs are in it, which keeps the output to one JSON object on one line.
  if (options.json) emit(out);
  return exit_ok;
}

// The parser keeps references to r.application and r.admin and writes to them during parsing, so r
// must outlive the parse. Pass with_type only for a command whose run function uses r.type();
// elsewhere --admin would be accepted and have no effect.
CLI::App* pin_command(CLI::App& group, const char* name, const char* help, pin_request& r,
                      bool with_type) {
  auto* command = group.add_subcommand(name, help);
  command->add_option("application", r.application, "Application name")->required();
  if (with_type) {
    command->add_flag("--admin", r.admin, "The administrator PIN instead of the user PIN");
  }
  return command;
}

}  // namespace

void add_pin_commands(CLI::App& app, command_table& table, const global_options& options) {
  auto* group =
      app.add_subcommand("pin", "PINs of an application: verify, change, unblock, info, logout");
  // One request per command: the secret sources remember the options of their own command.
  auto r = std::make_shared<pin_request>();
  auto* verify = pin_command(*group, "verify",
                             "Check a PIN (from --pin-env, --pin-fd, ZQ5_PIN or the terminal); "
                             "the login ends when the command does",
                             *r, true);
  add_secret_options(*verify, k_pin, r->pin);
  // The lambda copies the shared pointer, which keeps this request alive after r is pointed at the
  // next one. The options are held by reference and must outlive the table.
  table.add(verify, [&options, r] { return run_verify(options, *r); });

  // A fresh object, not a reset of the old one: verify's parser options still write into the
  // earlier request, which its lambda now owns.
  r = std::make_shared<pin_request>();
  auto* change = pin_command(
      *group, "change",
      "Change a PIN: the current one (--pin...) and the new one (--new-pin..., asked twice)", *r,
      true);
  add_secret_options(*change, k_pin, r->pin);
  add_secret_options(*change, k_new_pin, r->new_pin);
  table.add(change, [&options, r] { return run_change(options, *r); });

  r = std::make_shared<pin_request>();
  auto* unblock = pin_command(
      *group, "unblock",
      "Unblock the user PIN with the administrator PIN (--admin-pin...) and set a new one "
      "(--new-pin...)",
      *r, false);
  // Registers the administrator and new PIN sources but not k_pin, matching the two secrets
  // run_unblock reads. A source read there without being registered here could not be set from the
  // command line.
  add_secret_options(*unblock, k_admin_pin, r->admin_pin);
  add_secret_options(*unblock, k_new_pin, r->new_pin);
  table.add(unblock, [&options, r] { return run_unblock(options, *r); });

  r = std::make_shared<pin_request>();
  auto* info =
      pin_command(*group, "info", "Show the tries left of both PINs of an application", *r, false);
  // No secret options are added for info or logout, since neither presents a PIN.
  table.add(info, [&options, r] { return run_info(options, *r); });

  r = std::make_shared<pin_request>();
  auto* logout = pin_command(
      *group, "logout",
      "End the verified PIN state of an application on the token, for every program using it", *r,
      false);
  table.add(logout, [&options, r] { return run_logout(options, *r); });
}

}  // namespace zq5::cli

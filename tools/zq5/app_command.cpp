// SPDX-License-Identifier: Apache-2.0
// zq5 app: applications of a token. create (with its two PINs, read as secrets), list, info
// (the PINs' tries and the files), delete (needs device authentication).
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "app_access.h"
#include "cli.h"
#include "device_auth.h"
#include "output.h"
#include "token_hold.h"
#include "token_select.h"
#include "token_status.h"
#include "token_text.h"

namespace zq5::cli {

namespace {

// Creates, lists, describes and deletes the applications on a token. The parser fills one shared
// request, and the run function of the chosen command reads what it needs from it. Each run
// function goes the same way: check and collect what the user supplies, require the library,
// connect to the token, call the library, then print either one JSON object or plain text. The
// first step that fails returns its exit code at once, so nothing after it touches the token.
// Create and delete connect for changes, list and info for reading.
const secret_spec k_admin_pin{"administrator PIN", "admin-pin", "ZQ5_ADMIN_PIN", ""};
const secret_spec k_user_pin{"user PIN", "user-pin", "ZQ5_USER_PIN", ""};

// One request serves the whole group, and each command uses its part: create all but key, delete
// the name and key, info the name alone, list nothing.
struct app_request {
  std::string name;
  unsigned admin_retries = 10;
  unsigned user_retries = 10;
  // Kept as the word typed. The parser accepts any text here, and run_create turns it into the
  // library's value or refuses it.
  std::string rights = "user";
  secret_sources admin_pin;
  secret_sources user_pin;
  secret_sources key;
};

// A name list of the library (enumeration with a size query first).
int list_names(const global_options& options, const std::string& what,
               const std::function<ULONG(char*, ULONG*)>& call, std::vector<std::string>& names) {
  // Both calls share this variable: the first sets it to the size needed, the second reads it as
  // the room available and may change it.
  ULONG size = 0;
  ULONG status = call(nullptr, &size);
  std::vector<char> list(size);
  // A size of 0 means no names, so the second call is skipped and the empty list counts as
  // success. A failed size query also skips it and is reported below.
  if (status == SAR_OK && size != 0) status = call(list.data(), &size);
  if (status != SAR_OK) return report_failure(options, what, status);
  // The second call may report another size than the first. The smaller of that and the buffer is
  // used: with 40 bytes allocated and 25 reported, 25 are split; with 60 reported, still only 40,
  // so the read never passes the buffer.
  names = split_names(list.data(), std::min<std::size_t>(size, list.size()));
  return exit_ok;
}

int run_create(const global_options& options, app_request& r) {
  // Checked before the PIN prompts, so that a mistyped word fails without the user having entered
  // two PINs for nothing.
  const std::optional<ULONG> rights = parse_rights(r.rights);
  if (!rights) {
    return fail(options, exit_usage, status_usage,
                "file-creation rights are nobody, admin, user, either or anyone");
  }
  // Both PINs stay in wiped buffers and go to the library straight from there; copying them into a
  // std::string would leave a copy that is not wiped.
  memory::wiped_bytes admin;
  memory::wiped_bytes user;
  const std::string prompt = "the application " + r.name;
  // Both PINs are read before the token is connected, so no connection is open while the user
  // types.
  if (const int rc = read_pin(options, k_admin_pin, r.admin_pin, true, prompt, admin);
      rc != exit_ok) {
    return rc;
  }
  if (const int rc = read_pin(options, k_user_pin, r.user_pin, true, prompt, user); rc != exit_ok) {
    return rc;
  }
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  HAPPLICATION app = nullptr;
  // The call gets pointers without lengths for the name and the PINs. It also opens the new
  // application and returns its handle in app, which is why a close follows.
  const ULONG status = skf().CreateApplication(
      c.handle(), r.name.data(), reinterpret_cast<char*>(admin.data()), r.admin_retries,
      reinterpret_cast<char*>(user.data()), r.user_retries, *rights, &app);
  if (status != SAR_OK) {
    return report_failure(
        options, fmt::format("creating the application \"{}\" on {}", r.name, c.serial()), status);
  }
  // The application exists by now, so a failed close is ignored rather than reported as a failed
  // creation.
  static_cast<void>(skf().CloseApplication(app));
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("serial", c.serial()).str("application", r.name));
  } else {
    success_line(options, fmt::format("application \"{}\" created on {}", r.name, c.serial()));
  }
  return exit_ok;
}

int run_list(const global_options& options) {
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::reads);
  if (c.handle() == nullptr) return c.exit();
  std::vector<std::string> names;
  // The lambda adapts the enumeration to the two-call pattern of list_names; it captures the
  // connection by reference, which is fine because it is only called before list_names returns.
  if (const int rc = list_names(
          options, "listing the applications of " + c.serial(),
          [&](char* list, ULONG* size) { return skf().EnumApplication(c.handle(), list, size); },
          names);
      rc != exit_ok) {
    return rc;
  }
  if (options.json) {
    json_array array;
    for (const auto& n : names) array.str(n);
    emit(result_object(true, "SAR_OK").str("serial", c.serial()).raw("applications", array.text()));
  } else {
    // Names come from the token, so they pass through terminal_text before they reach the
    // terminal. A token without applications prints nothing here.
    for (const auto& n : names) fmt::print("{}\n", terminal_text(n));
  }
  return exit_ok;
}

int run_info(const global_options& options, const app_request& r) {
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::reads);
  if (c.handle() == nullptr) return c.exit();
  // Declared after the connection it uses, so it is destroyed before it. Keep this order.
  const open_app app(options, c, r.name);
  if (app.handle() == nullptr) return app.exit();
  // Both forms of the result are collected side by side and printed only at the end, so a failure
  // at the second PIN or at the files leaves no half result on stdout.
  json_object out =
      result_object(true, "SAR_OK").str("serial", c.serial()).str("application", r.name);
  std::vector<std::string> lines;
  for (const ULONG type : {ULONG{ADMIN_TYPE}, ULONG{USER_TYPE}}) {
    ULONG max = 0;
    ULONG left = 0;
    BOOL is_default = 0;
    const ULONG status = skf().GetPINInfo(app.handle(), type, &max, &left, &is_default);
    if (status != SAR_OK) {
      return report_failure(options, "reading the " + pin_name(type) + " PIN information", status);
    }
    out.raw(pin_name(type) + "_pin", json_object()
                                         .num("max_tries", max)
                                         .num("tries_left", left)
                                         .boolean("default", is_default != 0)
                                         .text());
    // With 0 of 10 tries left and a changed PIN, the line ends in "0 of 10 tries left (blocked)";
    // with 10 of 10 and the default one, in "10 of 10 tries left, default PIN".
    lines.push_back(fmt::format("{} PIN: {} of {} tries left{}{}", pin_name(type), left, max,
                                left == 0 ? " (blocked)" : "",
                                is_default != 0 ? ", default PIN" : ""));
  }
  std::vector<std::string> files;
  if (const int rc = list_names(
          options, "listing the files of " + r.name,
          [&](char* list, ULONG* size) { return skf().EnumFiles(app.handle(), list, size); },
          files);
      rc != exit_ok) {
    return rc;
  }
  if (options.json) {
    json_array array;
    for (const auto& f : files) array.str(f);
    emit(out.raw("files", array.text()));
  } else {
    fmt::print("application: {}\n", terminal_text(r.name));
    for (const auto& l : lines) fmt::print("{}\n", l);
    // Text shows only the number of files, while the JSON result carries their names.
    fmt::print("files: {}\n", files.size());
  }
  return exit_ok;
}

int run_delete(const global_options& options, app_request& r) {
  wiped_key key;
  // The key is read before the connection and the hold are taken, so a user slow at the prompt
  // does not keep other processes off the token.
  if (const int rc = read_key(options, k_devauth_key, r.key, false, key.bytes); rc != exit_ok) {
    return rc;
  }
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  // Held from the challenge to the delete: another process's challenge in between would cost a
  // try, and its wrong cryptogram would end this authentication.
  const token_hold hold(options, c.handle(), c.serial());
  if (!hold.held()) return hold.exit();
  // Must come directly before the delete, on the same connection: the authentication is what
  // entitles that handle to delete. A failure here leaves the application untouched.
  if (const int rc = authenticate_device(options, c, key.bytes); rc != exit_ok) return rc;
  const ULONG status = skf().DeleteApplication(c.handle(), r.name.data());
  if (status != SAR_OK) {
    return report_failure(
        options, fmt::format("deleting the application \"{}\" on {}", r.name, c.serial()), status);
  }
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("serial", c.serial()).str("application", r.name));
  } else {
    success_line(options, fmt::format("application \"{}\" deleted from {}", r.name, c.serial()));
  }
  return exit_ok;
}

}  // namespace

void add_app_commands(CLI::App& app, command_table& table, const global_options& options) {
  auto* group = app.add_subcommand("app", "Applications of a token: create, list, info, delete");
  // The actions below hold copies of this pointer, which keep the request alive after this
  // function returns; the parser writes into it through references. Sharing it works because a
  // single command runs per invocation.
  auto r = std::make_shared<app_request>();

  auto* create = group->add_subcommand(
      "create",
      "Create an application with its administrator and user PINs (asked on the "
      "terminal unless given with --admin-pin-env/-fd and --user-pin-env/-fd)");
  create->add_option("name", r->name, "Application name (1 to 31 characters)")->required();
  create->add_option("--admin-retries", r->admin_retries, "Tries of the administrator PIN")
      ->capture_default_str();
  create->add_option("--user-retries", r->user_retries, "Tries of the user PIN")
      ->capture_default_str();
  create
      ->add_option("--rights", r->rights,
                   "Who may create files: nobody, admin, user, either or anyone")
      ->capture_default_str();
  add_secret_options(*create, k_admin_pin, r->admin_pin);
  add_secret_options(*create, k_user_pin, r->user_pin);
  // The action captures options by reference, so it sees the values parsed later, and options must
  // outlive the table.
  table.add(create, [&options, r] { return run_create(options, *r); });

  auto* list = group->add_subcommand("list", "List the applications of a token");
  table.add(list, [&options] { return run_list(options); });

  auto* info = group->add_subcommand("info", "Show an application's PIN tries and file count");
  info->add_option("name", r->name, "Application name")->required();
  table.add(info, [&options, r] { return run_info(options, *r); });

  auto* remove = group->add_subcommand(
      "delete",
      "Delete an application and everything in it (needs the device authentication "
      "key: --key-env, --key-fd, ZQ5_DEVAUTH_KEY or the terminal)");
  remove->add_option("name", r->name, "Application name")->required();
  add_secret_options(*remove, k_devauth_key, r->key);
  table.add(remove, [&options, r] { return run_delete(options, *r); });
}

}  // namespace zq5::cli

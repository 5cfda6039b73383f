// SPDX-License-Identifier: Apache-2.0
#include "app_access.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "output.h"
#include "status_names.h"
#include "token_status.h"

namespace zq5::cli {

// Opens a token's application for one command, reads PINs and passes them to the SKF library, and
// converts rights and name lists between text and the library's form. The app_session constructor
// connects, opens the application and verifies a PIN if a type is given, stopping at the first
// step that fails. Failures are reported where they occur and travel on as exit codes, so a caller
// must see ok() before using app(), which needs app_ to be set.
const secret_spec k_pin{"PIN", "pin", "ZQ5_PIN", ""};

namespace {

// The token keeps 16 characters of a PIN; the library refuses longer ones.
constexpr std::size_t k_max_pin = 16;

}  // namespace

open_app::open_app(const global_options& options, const token_connection& connection,
                   const std::string& name) {
  // OpenApplication is given a writable copy, because data() on the const name would yield only a
  // const pointer.
  std::string text = name;
  const ULONG status = skf().OpenApplication(connection.handle(), text.data(), &handle_);
  if (status != SAR_OK) {
    // Cleared whatever the failed call wrote: a null handle is how callers recognise failure and
    // how the destructor knows there is nothing to close.
    handle_ = nullptr;
    exit_ = report_failure(
        options, fmt::format("opening the application \"{}\" on {}", name, connection.serial()),
        status);
  }
}

open_app::~open_app() {
  // A destructor has nobody to return a status to, so the result is dropped. In app_session, app_
  // is declared after connection_ and is therefore destroyed first, which closes the application
  // while the connection still exists.
  if (handle_ != nullptr) static_cast<void>(skf().CloseApplication(handle_));
}

app_session::app_session(const global_options& options, const std::string& application,
                         token_access access, std::optional<ULONG> pin_type, secret_sources& pin)
    : connection_(options, access) {
  if (connection_.handle() == nullptr) {
    exit_ = connection_.exit();
    return;
  }
  app_ = std::make_unique<open_app>(options, connection_, application);
  if (app_->handle() == nullptr) {
    exit_ = app_->exit();
    return;
  }
  if (pin_type) {
    const std::string where = fmt::format("\"{}\" on {}", application, connection_.serial());
    login_ = std::make_unique<login_scope>(app_->handle(), where);
    exit_ = verify_app_pin(options, *login_, *pin_type, pin, where);
  }
}

std::string pin_name(ULONG type) {
  return type == ADMIN_TYPE ? "administrator" : "user";
}

secret_spec pin_spec(const secret_spec& base, const std::string& what) {
  secret_spec spec = base;
  spec.what = what;
  return spec;
}

int read_pin(const global_options& options, const secret_spec& spec, secret_sources& sources,
             bool confirm, const std::string& prompt_for, memory::wiped_bytes& pin) {
  if (const int rc = read_secret(options, spec, sources, confirm, prompt_for, pin); rc != exit_ok) {
    return rc;
  }
  // Checked before the terminator is added, so 16 bytes pass and become 17 with the zero, while 17
  // bytes end as a usage error. The size counts bytes, so a character encoded in several bytes
  // uses up several of the 16.
  if (pin.size() > k_max_pin) {
    return fail(options, exit_usage, status_usage,
                fmt::format("a {} holds at most {} characters", spec.what, k_max_pin));
  }
  pin.push_back(0);  // the library takes a C string
  return exit_ok;
}

// The tries argument is used only for a wrong PIN; a locked PIN reports 0 by itself, and other
// statuses go to report_failure without a count.
int report_pin_failure(const global_options& options, const std::string& what, ULONG status,
                       ULONG tries) {
  const status_description described = describe_status(status);
  if (status == SAR_PIN_INCORRECT) {
    return fail(options, exit_auth_failed, described.name,
                fmt::format("{}: wrong PIN, {} {} left", what, tries, tries == 1 ? "try" : "tries"),
                json_object().num("tries_left", tries));
  }
  if (status == SAR_PIN_LOCKED) {
    return fail(options, exit_auth_failed, described.name,
                fmt::format("{}: the PIN is blocked (no tries left); the administrator PIN "
                            "unblocks a user PIN",
                            what),
                json_object().num("tries_left", 0));
  }
  return report_failure(options, what, status);
}

int verify_app_pin(const global_options& options, login_scope& login, ULONG type,
                   secret_sources& sources, const std::string& prompt_for) {
  memory::wiped_bytes pin;
  const secret_spec spec = pin_spec(k_pin, pin_name(type) + " PIN");
  if (const int rc = read_pin(options, spec, sources, false, prompt_for, pin); rc != exit_ok) {
    return rc;
  }
  ULONG tries = 0;
  const ULONG status = login.verify(type, reinterpret_cast<char*>(pin.data()), &tries);
  if (status != SAR_OK) {
    return report_pin_failure(options, "verifying the " + spec.what + " of " + prompt_for, status,
                              tries);
  }
  return exit_ok;
}

// Names are compared first, exactly and in lower case; only then is the text read as a number.
std::optional<ULONG> parse_rights(const std::string& text) {
  static const std::pair<const char*, ULONG> k_names[] = {
      {"nobody", SECURE_NEVER_ACCOUNT},
      {"admin", SECURE_ADM_ACCOUNT},
      {"user", SECURE_USER_ACCOUNT},
      {"either", SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT},
      {"anyone", SECURE_ANYONE_ACCOUNT}};
  for (const auto& [name, value] : k_names) {
    if (text == name) return value;
  }
  char* end = nullptr;
  // Base 0 accepts the C prefixes, so "0x10", "16" and "020" all give 16.
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // For empty text strtoul stops at the terminator, which looks like a full parse giving 0, hence
  // the separate test. Trailing characters, as in "16x", are refused.
  if (text.empty() || end == nullptr || *end != '\0') return std::nullopt;
  // A number counts only if it equals one of the named values, so other bit combinations are
  // refused, not passed to the library.
  for (const auto& [name, known] : k_names) {
    if (value == known) return known;
  }
  return std::nullopt;
}

std::string rights_name(ULONG rights) {
  switch (rights) {
    case SECURE_NEVER_ACCOUNT:
      return "nobody";
    case SECURE_ADM_ACCOUNT:
      return "admin";
    case SECURE_USER_ACCOUNT:
      return "user";
    case SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT:
      return "either";
    case SECURE_ANYONE_ACCOUNT:
      return "anyone";
    default:
      // Unlike parse_rights, unknown values are not refused here: they are shown in hexadecimal.
      return fmt::format("0x{:X}", rights);
  }
}

std::vector<std::string> split_names(const char* list, std::size_t size) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < size && list[at] != '\0') {
    std::size_t end = at;
    while (end < size && list[end] != '\0') ++end;
    names.emplace_back(list + at, end - at);
    // Steps over the zero byte. For the six bytes a,0,b,c,0,0 the names start at 0 and 2, and the
    // empty name at 5 ends the loop. A last name without a zero byte runs to size, and the next
    // position, size + 1, ends the loop as well.
    at = end + 1;
  }
  return names;
}

}  // namespace zq5::cli

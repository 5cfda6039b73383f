// SPDX-License-Identifier: Apache-2.0
// zq5 devauth: device authentication by challenge and response (device_auth.h), and optionally
// a new key. Keys come through the shared secret input and are never printed.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "cli.h"
#include "device_auth.h"
#include "output.h"
#include "secret_input.h"
#include "status_names.h"
#include "token_hold.h"
#include "token_select.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// --change-key-env is the name earlier releases documented for the new key's variable.
const secret_spec k_new_key{"new device authentication key", "new-key", "", "--change-key-env"};

struct devauth_request {
  secret_sources key;
  secret_sources new_key;
  bool change = false;
};

int run_devauth(const global_options& options, devauth_request& request) {
  const bool change = request.change || request.new_key.env_option->count() > 0 ||
                      request.new_key.fd_option->count() > 0 ||
                      request.new_key.text_option->count() > 0;
  wiped_key key;
  wiped_key new_key;
  if (const int rc = read_key(options, k_devauth_key, request.key, false, key.bytes);
      rc != exit_ok) {
    return rc;
  }
  if (change) {
    if (const int rc = read_key(options, k_new_key, request.new_key, true, new_key.bytes);
        rc != exit_ok) {
      return rc;
    }
  }
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  // From the challenge to the answer (and the new key), no other process's call comes in.
  const token_hold hold(options, c.handle(), c.serial());
  if (!hold.held()) return hold.exit();
  if (const int rc = authenticate_device(options, c, key.bytes); rc != exit_ok) return rc;
  if (change) {
    const ULONG status = skf().ChangeDevAuthKey(c.handle(), new_key.bytes.data(), k_key_bytes);
    if (status != SAR_OK) {
      return report_failure(options, "changing the device authentication key of " + c.serial(),
                            status);
    }
  }
  if (options.json) {
    emit(result_object(true, "SAR_OK")
             .str("serial", c.serial())
             .boolean("authenticated", true)
             .boolean("key_changed", change));
  } else {
    success_line(options, fmt::format("authenticated to {}{}", c.serial(),
                                      change ? "; device authentication key changed" : ""));
  }
  return exit_ok;
}

}  // namespace

void add_devauth_command(CLI::App& app, command_table& table, const global_options& options) {
  auto request = std::make_shared<devauth_request>();
  auto* devauth = app.add_subcommand(
      "devauth",
      "Authenticate to a token with its device authentication key (SM4), and change the key");
  add_secret_options(*devauth, k_devauth_key, request->key);
  devauth->add_flag("--change-key", request->change,
                    "After authenticating, set a new key (asked on the terminal unless given "
                    "with --new-key-env, --new-key-fd or --new-key)");
  add_secret_options(*devauth, k_new_key, request->new_key);
  table.add(devauth, [&options, request] { return run_devauth(options, *request); });
}

}  // namespace zq5::cli

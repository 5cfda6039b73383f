// SPDX-License-Identifier: Apache-2.0
// zq5 devauth: device authentication by challenge and response, and optionally a new key.
// The host takes an 8-byte challenge from the token ("GenRandom"), encrypts it padded with
// zeros to one block under the 16-byte key with SM4-ECB, and hands the cryptogram to
// SKF_DevAuth. Keys come through the shared secret input and are never printed.
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "cli.h"
#include "crypto/sm4.h"
#include "output.h"
#include "secret_input.h"
#include "status_names.h"
#include "token_hold.h"
#include "token_select.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

constexpr std::size_t k_key_bytes = 16;

const secret_spec k_key{"device authentication key", "key", "ZQ5_DEVAUTH_KEY", ""};
// --change-key-env is the name earlier releases documented for the new key's variable.
const secret_spec k_new_key{"new device authentication key", "new-key", "", "--change-key-env"};

struct devauth_request {
  secret_sources key;
  secret_sources new_key;
  bool change = false;
};

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits or 16 characters, into key; false otherwise.
bool key_of(const memory::wiped_bytes& text, std::array<std::uint8_t, k_key_bytes>& key) {
  if (text.size() == k_key_bytes) {
    std::memcpy(key.data(), text.data(), k_key_bytes);
    return true;
  }
  if (text.size() != 2 * k_key_bytes) return false;
  for (std::size_t i = 0; i < k_key_bytes; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// Reads one key through the secret input; an exit code.
int read_key(const global_options& options, const secret_spec& spec, secret_sources& sources,
             bool confirm, std::array<std::uint8_t, k_key_bytes>& key) {
  memory::wiped_bytes text;
  if (const int rc = read_secret(options, spec, sources, confirm, options.device, text);
      rc != exit_ok) {
    return rc;
  }
  if (!key_of(text, key)) {
    return fail(options, exit_usage, status_usage,
                fmt::format("a {} is 32 hex digits or 16 characters", spec.what));
  }
  return exit_ok;
}

class wiped_key {
 public:
  ~wiped_key() { memory::wipe(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, k_key_bytes> bytes{};
};

int run_devauth(const global_options& options, devauth_request& request) {
  const bool change = request.change || request.new_key.env_option->count() > 0 ||
                      request.new_key.fd_option->count() > 0 ||
                      request.new_key.text_option->count() > 0;
  wiped_key key;
  wiped_key new_key;
  if (const int rc = read_key(options, k_key, request.key, false, key.bytes); rc != exit_ok) {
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
  std::uint8_t get_challenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  std::uint8_t answer[64] = {};
  ULONG answer_length = sizeof answer;
  ULONG status =
      skf().Transmit(c.handle(), get_challenge, sizeof get_challenge, answer, &answer_length);
  if (status == SAR_OK && (answer_length != 10 || answer[8] != 0x90 || answer[9] != 0x00)) {
    status = SAR_GENRANDERR;
  }
  if (status != SAR_OK)
    return report_failure(options, "getting a challenge from " + c.serial(), status);
  std::array<std::uint8_t, k_key_bytes> cryptogram{};
  std::memcpy(cryptogram.data(), answer, 8);
  crypto::sm4_encrypt_ecb(key.bytes, cryptogram, cryptogram.size());
  status = skf().DevAuth(c.handle(), cryptogram.data(), static_cast<ULONG>(cryptogram.size()));
  // A wrong cryptogram comes back as the count of tries left (the token's 63Cx).
  if (status != SAR_OK && status < 16) {
    const unsigned sw = 0x63C0 | status;
    return fail(options, exit_auth_failed, describe_status_word(sw).name,
                fmt::format("{} refused the device authentication key: {} {} left", c.serial(),
                            status, status == 1 ? "try" : "tries"),
                json_object().str("serial", c.serial()).num("tries_left", status));
  }
  if (status == SAR_PIN_LOCKED) {
    return fail(
        options, exit_auth_failed, describe_status(status).name,
        fmt::format("{} refused the device authentication: {}", c.serial(), status_text(status)),
        json_object().str("serial", c.serial()).num("tries_left", 0));
  }
  if (status != SAR_OK)
    return report_failure(options, "device authentication to " + c.serial(), status);
  if (change) {
    status = skf().ChangeDevAuthKey(c.handle(), new_key.bytes.data(), k_key_bytes);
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
  add_secret_options(*devauth, k_key, request->key);
  devauth->add_flag("--change-key", request->change,
                    "After authenticating, set a new key (asked on the terminal unless given "
                    "with --new-key-env, --new-key-fd or --new-key)");
  add_secret_options(*devauth, k_new_key, request->new_key);
  table.add(devauth, [&options, request] { return run_devauth(options, *request); });
}

}  // namespace zq5::cli

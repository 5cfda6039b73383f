// SPDX-License-Identifier: Apache-2.0
#include "device_auth.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "crypto/sm4.h"
#include "output.h"
#include "status_names.h"
#include "token_status.h"

namespace zq5::cli {

const secret_spec k_devauth_key{"device authentication key", "key", "ZQ5_DEVAUTH_KEY", ""};

namespace {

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

}  // namespace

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

int authenticate_device(const global_options& options, const token_connection& c,
                        const std::array<std::uint8_t, k_key_bytes>& key) {
  // The challenge through SKF_GenRandom; the cryptogram on the host, so that the key never
  // travels to the token in the clear.
  std::array<std::uint8_t, k_key_bytes> cryptogram{};
  const ULONG challenge = skf().GenRandom(c.handle(), cryptogram.data(), 8);
  if (challenge != SAR_OK)
    return report_failure(options, "getting a challenge from " + c.serial(), challenge);
  crypto::sm4_encrypt_ecb(key, cryptogram, cryptogram.size());
  const ULONG status =
      skf().DevAuth(c.handle(), cryptogram.data(), static_cast<ULONG>(cryptogram.size()));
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
  return exit_ok;
}

}  // namespace zq5::cli

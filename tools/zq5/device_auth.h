// SPDX-License-Identifier: Apache-2.0
// Device authentication for the commands that need it (zq5 devauth, zq5 app delete): the host
// takes an 8-byte challenge from the token ("GenRandom"), encrypts it padded with zeros to one
// block under the 16-byte key with SM4-ECB, and hands the cryptogram to SKF_DevAuth. The key
// comes through the shared secret input and is never printed.
#pragma once

#include <array>
#include <cstdint>

#include "global_options.h"
#include "memory/wiping_allocator.h"
#include "secret_input.h"
#include "token_select.h"

namespace zq5::cli {

inline constexpr std::size_t k_key_bytes = 16;

// --key, --key-env, --key-fd; ZQ5_DEVAUTH_KEY when none is named.
extern const secret_spec k_devauth_key;

class wiped_key {
 public:
  wiped_key() = default;
  wiped_key(const wiped_key&) = delete;
  wiped_key& operator=(const wiped_key&) = delete;
  ~wiped_key() { memory::wipe(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, k_key_bytes> bytes{};
};

// Reads a key (32 hex digits or 16 characters) through the secret input; an exit code.
int read_key(const global_options& options, const secret_spec& spec, secret_sources& sources,
             bool confirm, std::array<std::uint8_t, k_key_bytes>& key);

// Authenticates the connection with the key; an exit code, the failure already reported.
int authenticate_device(const global_options& options, const token_connection& connection,
                        const std::array<std::uint8_t, k_key_bytes>& key);

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
// Stateless command builders, one object per command family; each builder returns an owned
// command with its data, Le and time-out set as the token expects.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "apdu/apdu_command.h"

namespace zq5::apdu {

// Answer sizes of the fixed records.
inline constexpr std::uint32_t k_device_record_size = 288;
inline constexpr std::uint32_t k_short_info_size = 68;
inline constexpr std::uint32_t k_capacity_size = 4;

// Device information, device authentication, labels, random numbers.
class device_builder {
 public:
  command_ptr get_dev_info() const;
  command_ptr get_short_dev_info() const;
  command_ptr set_label(std::string_view label) const;
  command_ptr dev_auth(std::uint8_t p2, std::span<const std::uint8_t> data) const;
  command_ptr change_dev_auth_key(std::span<const std::uint8_t> key) const;
  command_ptr gen_random(std::uint32_t length, bool remote_unblock = false) const;
};

// Vendor maintenance commands (CLA C0).
class vendor_builder {
 public:
  command_ptr get_fs_max_cap() const;
  command_ptr read_oem_info(std::uint16_t offset, std::uint32_t length) const;
};

// Session keys and symmetric ciphers.
class cipher_builder {
 public:
  command_ptr destroy_session_key(std::uint32_t application, std::uint32_t container,
                                  std::uint32_t key) const;
};

const device_builder& device_commands();
const vendor_builder& vendor_commands();
const cipher_builder& cipher_commands();

}  // namespace zq5::apdu

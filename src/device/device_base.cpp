// SPDX-License-Identifier: Apache-2.0
#include "device/device_base.h"

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>

#include "device/device_lock.h"

namespace zq5::device {
namespace {
std::uint64_t next_instance = 1;
}  // namespace

device_base::device_base(std::string_view device_path)
    : path_(device_path.substr(0, 255)),
      name_(default_device_name(path_)),
      instance_(next_instance++),
      lock_(std::make_shared<device_lock>(name_, path_)) {}

// Connections keep the lock for the holds they took; no new hold is granted once the token's
// object is gone.
device_base::~device_base() {
  lock_->retire();
}

// The lock gets the name as cut to 256 characters, so that both hold the same text.
void device_base::set_name(std::string_view text) {
  name_.assign(text.substr(0, 256));
  lock_->rename(name_);
}

void device_base::set_transfer_block(std::uint32_t max_command_data) {
  // A limit of 10 gives a block of 16; a limit of 2048 is kept.
  transfer_block_ =
      max_command_data < k_min_transfer_block ? k_min_transfer_block : max_command_data;
}

int device_base::send(const std::uint8_t*, std::uint32_t) {
  // Without a channel nothing can have left, so the command counts as safe to send again.
  return send_not_delivered;
}
int device_base::receive(std::uint8_t*, std::uint32_t*) {
  return -1;
}
int device_base::write_cdb(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t) {
  return -1;
}
int device_base::read_cdb(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) {
  return -1;
}

int device_base::query_max_transfer(std::uint32_t*) {
  return 0;
}
int device_base::set_mode(std::uint8_t) {
  return 0;
}
int device_base::sector_io(std::uint32_t, std::uint8_t, const std::uint8_t*, std::uint32_t,
                           std::uint8_t*, std::uint32_t*) {
  return 0;
}

// The same path gives the same default name in every process, so their locks meet under one
// machine-wide name.
std::string default_device_name(std::string_view device_path) {
  unsigned char digest[20];
  mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(device_path.data()), device_path.size(),
                   digest);
  // The 20 digest bytes make 28 characters, and the encoder also writes a terminating zero: 29 of
  // the 32 bytes. The written count leaves that zero out.
  unsigned char text[32] = {};
  size_t written = 0;
  mbedtls_base64_encode(text, sizeof text, &written, digest, sizeof digest);
  return std::string(reinterpret_cast<const char*>(text), written);
}

}  // namespace zq5::device

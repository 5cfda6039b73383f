// SPDX-License-Identifier: Apache-2.0
// A token reached through one channel. Subclasses carry the channel; the device manager owns
// every device object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zq5::device {

class device_lock;

enum device_state : std::uint32_t {
  state_present = 0,      // found again by the last refresh
  state_new = 1,          // found by the last refresh for the first time
  state_removed = 2,      // not found by the last refresh, or gone during an exchange
  state_constructed = 3,  // not yet seen by a refresh
};

// What send() says about a command that did not simply arrive. The exchange sends a command
// again only when it cannot have reached the token; a command the token took is never sent a
// second time, its answer is read again instead (the token keeps it for a repeated read).
enum send_result : int {
  send_delivered = 0,      // the token took the command
  send_not_delivered = 1,  // nothing reached the token, or the token refused it unrun
  send_uncertain = 2,      // it left, but whether the token took it is unknown
};

class device_base {
 public:
  explicit device_base(std::string_view device_path);
  device_base(const device_base&) = delete;
  device_base& operator=(const device_base&) = delete;
  virtual ~device_base();

  // 0, or the operating system's error.
  virtual int open() { return -1; }
  virtual int close() { return -1; }
  virtual bool is_open() const { return false; }
  // A send_result. A channel reports send_delivered only when the token acknowledged the whole
  // command, and send_not_delivered only when it knows that nothing reached the token.
  virtual int send(const std::uint8_t* bytes, std::uint32_t length);
  // 0, or a failure number 1 to 5; length: capacity in, bytes written out. Reads the answer of
  // the last command delivered; reading it again gives it again.
  virtual int receive(std::uint8_t* buffer, std::uint32_t* length);
  virtual int write_cdb(const std::uint8_t* block, std::uint32_t block_length,
                        const std::uint8_t* data, std::uint32_t length);
  virtual int read_cdb(const std::uint8_t* block, std::uint32_t block_length, std::uint8_t* buffer,
                       std::uint32_t* length);
  virtual void set_timeout(std::uint32_t milliseconds) { timeout_ms_ = milliseconds; }
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  // Renames the token; its cross-process lock follows the name.
  void set_name(std::string_view text);
  void set_state(std::uint32_t value) { state_ = value; }
  std::uint32_t state() const { return state_; }
  // Nonzero when the token no longer answers.
  virtual int is_gone() { return 0; }
  // Made over a handle the caller opened (EXF_AddConnectedDev): discovery cannot find it, and
  // its path cannot be opened again.
  bool adopted() const { return adopted_; }
  void mark_adopted() { adopted_ = true; }
  // The token's cross-process lock (SKF_LockDev), named after the token.
  const std::shared_ptr<device_lock>& lock() const { return lock_; }
  // 0 and the value, or 2; the base leaves the value untouched.
  virtual int query_max_transfer(std::uint32_t* value);
  virtual int set_mode(std::uint8_t mode);
  virtual int sector_io(std::uint32_t algorithm, std::uint8_t direction, const std::uint8_t* data,
                        std::uint32_t length, std::uint8_t* output, std::uint32_t* output_length);

  std::uint32_t timeout_ms() const { return timeout_ms_; }

  // The bulk cipher channel carries no key identifier: the token runs it through the key whose
  // cipher Init came last. The ticket of that Init, so that no other key's data goes through it.
  std::uint64_t bulk_owner() const { return bulk_owner_; }
  // A new ticket, which becomes the owner: called for each cipher Init the token accepted.
  std::uint64_t take_bulk_channel() { return bulk_owner_ = ++bulk_tickets_; }
  void release_bulk_channel(std::uint64_t ticket) {
    if (ticket != 0 && bulk_owner_ == ticket) bulk_owner_ = 0;
  }

  // Data bytes per piece of chained commands and chunked transfers, and the pause before an
  // answer is read: each token's own, set when it is connected, so that one token's limits never
  // apply to another.
  std::uint32_t transfer_block() const { return transfer_block_; }
  std::uint32_t pre_receive_pause_ms() const { return pre_receive_pause_ms_; }
  // The block of a token whose command buffer holds max_command_data bytes, never below the
  // smallest usable block.
  void set_transfer_block(std::uint32_t max_command_data);
  void set_pre_receive_pause_ms(std::uint32_t milliseconds) {
    pre_receive_pause_ms_ = milliseconds;
  }

  static constexpr std::uint32_t k_initial_transfer_block = 1024;
  static constexpr std::uint32_t k_min_transfer_block = 16;
  static constexpr std::uint32_t k_initial_pause_ms = 4;
  // Unique for the process lifetime: a destroyed object's address may be reused by a new one,
  // its instance number never is.
  std::uint64_t instance() const { return instance_; }

 protected:
  std::uint32_t timeout_ms_ = 0;

 private:
  std::string path_;
  std::string name_;
  std::uint32_t state_ = state_constructed;
  bool adopted_ = false;
  std::uint64_t instance_;
  std::uint32_t transfer_block_ = k_initial_transfer_block;
  std::uint32_t pre_receive_pause_ms_ = k_initial_pause_ms;
  std::shared_ptr<device_lock> lock_;
  std::uint64_t bulk_owner_ = 0;
  std::uint64_t bulk_tickets_ = 0;
};

// Base64 (standard alphabet, '=' padding) of the SHA-1 digest of the path: 28 characters.
std::string default_device_name(std::string_view device_path);

}  // namespace zq5::device

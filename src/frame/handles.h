// SPDX-License-Identifier: Apache-2.0
// Handle objects and the process-wide registry that owns them. Device handles are numbers from
// 0x1000 upward; every other handle is a value drawn for its object when it is made, never an
// address and never given twice in a process: the handle of a destroyed object finds nothing,
// even when a newer object lives at the same address.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "frame/key_buffer.h"
#include "frame/node_list.h"

namespace zq5::device {
class device_base;
class device_lock;
}  // namespace zq5::device

namespace zq5::frame {

inline constexpr std::uint32_t k_first_device_id = 0x1000;

// The value an application, container, session-key, MAC, digest or agreement handle carries.
using handle_value = std::uintptr_t;

// A handle object's own value, drawn from one process-wide counter when the object is made
// (copies draw a new one). The values lie far above the device handles, so neither kind can be
// mistaken for the other.
class handle_tag {
 public:
  handle_tag();
  handle_tag(const handle_tag&);
  handle_tag& operator=(const handle_tag&) { return *this; }
  ~handle_tag() = default;
  handle_value value() const { return value_; }
  bool names(const void* handle) const { return reinterpret_cast<handle_value>(handle) == value_; }

 private:
  handle_value value_;
};

// The handle that hands an object out.
template <typename T>
void* handle_of(const T& object) {
  return reinterpret_cast<void*>(object.tag.value());  // NOLINT(performance-no-int-to-ptr)
}

// Base of the host-side cryptographic objects; the kind tells them apart for SKF_CloseHandle.
class gm_handle {
 public:
  enum kind : std::uint32_t { digest = 0, session_key = 1, mac = 3 };
  explicit gm_handle(std::uint32_t handle_kind) : handle_kind_(handle_kind) {}
  virtual ~gm_handle() = default;
  std::uint32_t handle_kind() const { return handle_kind_; }
  handle_tag tag;

 private:
  std::uint32_t handle_kind_;
};

class gm_sc_digest : public gm_handle {
 public:
  gm_sc_digest() : gm_handle(digest) {}
  explicit gm_sc_digest(std::uint32_t code) : gm_handle(digest), algorithm_code(code) {}
  std::uint32_t algorithm_code = 0;  // as sent to the token
  // Whether the token's digest state is this session's: from its init until its final.
  bool active = false;
};

class gm_sc_key : public gm_handle {
 public:
  // What the key is doing between an Init and its Final.
  enum class operation : std::uint8_t { none, encrypt, decrypt, failed };

  explicit gm_sc_key(std::uint32_t key, std::uint32_t token_algorithm = 0)
      : gm_handle(session_key), key_id(key), algorithm(token_algorithm) {}
  std::uint32_t key_id;
  std::uint32_t algorithm;  // the token's identifier
  std::uint32_t padding_type = 0;
  operation current = operation::none;
  // Which Init armed the token's bulk channel for this key (0: none); the device object holds
  // the ticket of the Init that armed it last.
  std::uint64_t bulk_ticket = 0;
  key_buffer buffer;
};

class gm_sc_mac : public gm_handle {
 public:
  explicit gm_sc_mac(std::uint32_t key, std::uint32_t token_algorithm = 0)
      : gm_handle(mac), key_id(key), algorithm(token_algorithm) {}
  std::uint32_t key_id;
  std::uint32_t algorithm;
};

struct container_object {
  std::string name;
  std::uint32_t id = 0;
  std::uint32_t application_id = 0;
  object_list<gm_sc_key> keys;
  object_list<gm_sc_mac> macs;
  handle_tag tag;
};

struct application_object {
  std::string name;
  std::uint32_t id = 0;
  std::uint8_t record[10] = {};
  object_list<container_object> containers;
  handle_tag tag;
};

// The token lock as a connection reaches it. SKF_LockDev and SKF_UnlockDev run without the call
// mutex: they take this from the registry under its own guard and keep it alive while they
// wait, whatever a disconnect on another thread does meanwhile.
struct connection_lock {
  std::mutex guard;                           // guards the three below
  std::shared_ptr<device::device_lock> lock;  // none until the connection is bound
  std::map<std::thread::id, int> holds;       // taken through this connection, per thread
  bool closed = false;                        // the handle was disconnected
};

// What a device handle designates.
struct device_connection {
  // With a name (SKF_ConnectDev, EXF_AddConnectedDev): draws the next device id.
  explicit device_connection(std::string_view connection_name);
  // Bound to a device object at once (EXF_GetDeviceCount); the name stays empty.
  device_connection(device::device_base* bound, std::uint64_t instance);
  device_connection(const device_connection&) = delete;
  device_connection& operator=(const device_connection&) = delete;

  std::string name;  // at most 255 characters
  std::uint32_t id;
  device::device_base* device = nullptr;  // owned by the device manager
  std::uint64_t device_instance = 0;      // which object `device` was when it was bound
  bool authenticated = false;
  bool connected = false;
  std::uint32_t max_command_data = 1024;
  std::uint32_t max_transfer = 5120;
  // The token's firmware version (major, minor) from its device record, once read: what the
  // token computes itself depends on it. Forgotten whenever the connection is bound to a device.
  std::optional<std::array<std::uint8_t, 2>> firmware;
  object_list<application_object> applications;
  object_list<gm_sc_digest> digests;
  const std::shared_ptr<connection_lock> token_lock = std::make_shared<connection_lock>();
};

// Everything a lookup of a non-device handle finds along the way.
struct handle_path {
  device_connection* connection = nullptr;
  application_object* application = nullptr;
  container_object* container = nullptr;
  gm_handle* object = nullptr;
};

// Connections are added and removed only inside the call frame; the guard lets the exports that
// run outside it find a connection's lock while that happens.
class handle_registry {
 public:
  // Takes ownership.
  void add(device_connection* connection);
  device_connection* find_device(std::uint32_t device_id) const;
  handle_path find_application(const void* handle) const;
  handle_path find_container(const void* handle) const;
  // Digests of every connection, then keys and MACs of every container.
  handle_path find_gm_handle(const void* handle) const;
  // Destroys the connection (its applications, containers and objects go with it).
  void remove(device_connection* connection);
  void clear();
  std::size_t size() const { return connections_.size(); }
  bool contains(const device_connection* connection) const;
  // Calls f on every connection (inside the call frame).
  template <typename F>
  void for_each(F&& f) {
    connections_.find_if([&](device_connection& c) {
      f(c);
      return false;
    });
  }
  // The lock of the connection with that device id, or nullptr; safe outside the call frame.
  // With closed_too, also the lock of a handle that was disconnected while other threads held
  // the token through it, until they have released it: device ids are never reused, and only
  // its holders can release what they took.
  std::shared_ptr<connection_lock> find_lock(std::uint32_t device_id, bool closed_too) const;

 private:
  void close_lock(const device_connection& connection);

  mutable std::mutex guard_;  // taken by every change of the lists and by find_lock
  mutable object_list<device_connection> connections_;
  mutable std::map<std::uint32_t, std::shared_ptr<connection_lock>> closed_holds_;
};

handle_registry& registry();

// Device handle values as the interface carries them.
inline void* to_handle(std::uint32_t device_id) {
  // Device handles are small numbers carried in a pointer-sized type, as the interface defines.
  const auto value = static_cast<std::uintptr_t>(device_id);
  return reinterpret_cast<void*>(value);  // NOLINT(performance-no-int-to-ptr)
}
inline std::uint32_t device_id_of(const void* handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  return value > 0xFFFFFFFFU ? 0 : static_cast<std::uint32_t>(value);
}

// The connection a device handle designates, or nullptr.
inline device_connection* find_connection(const void* handle) {
  return registry().find_device(device_id_of(handle));
}

// The next device id that a connection will draw (tests).
std::uint32_t peek_next_device_id();

}  // namespace zq5::frame

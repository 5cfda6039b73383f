// SPDX-License-Identifier: Apache-2.0
#include "frame/handles.h"

#include <atomic>

namespace zq5::frame {
namespace {

// Keeps track of open connections and finds the object behind a handle the caller passes in. A
// handle is the object's address, and searches compare it without dereferencing it, so an unknown
// or stale value just yields an empty path. Connections draw their ids from one counter, and a
// token lock still held when its connection closes stays reachable by that id.
std::uint32_t next_device_id = k_first_device_id;

std::uint32_t draw_device_id() {
  return next_device_id++;
}

// Object handles start far above every device id. The count itself is 64-bit: on a 64-bit build
// no value comes twice; a 32-bit build would start over after 2^31 objects.
constexpr bool k_wide_handles = sizeof(handle_value) >= 8;
constexpr std::uint64_t k_first_object_handle = k_wide_handles ? 0x5A51ULL << 40 : 0x80000000ULL;
constexpr std::uint64_t k_object_handle_span = k_wide_handles ? 1ULL << 40 : 0x7FFFFFFFULL;
std::atomic<std::uint64_t> object_handles_drawn{0};

handle_value draw_handle_value() {
  const std::uint64_t n = object_handles_drawn.fetch_add(1, std::memory_order_relaxed);
  return static_cast<handle_value>(k_first_object_handle + n % k_object_handle_span);
}

}  // namespace

handle_tag::handle_tag() : value_(draw_handle_value()) {}
handle_tag::handle_tag(const handle_tag& /*other*/) : value_(draw_handle_value()) {}

// Shows the id the next connection will get without using it up.
std::uint32_t peek_next_device_id() {
  return next_device_id;
}

// Names longer than 255 characters are cut; shorter ones are kept whole.
device_connection::device_connection(std::string_view connection_name)
    : name(connection_name.substr(0, 255)), id(draw_device_id()) {}

device_connection::device_connection(device::device_base* bound, std::uint64_t instance)
    : id(draw_device_id()), device(bound), device_instance(instance) {}

void handle_registry::add(device_connection* connection) {
  const std::lock_guard hold(guard_);
  connections_.append(connection);
}

// Takes no guard itself, because remove() calls it with guard_ already held.
bool handle_registry::contains(const device_connection* connection) const {
  return connections_.contains(connection);
}

device_connection* handle_registry::find_device(std::uint32_t device_id) const {
  return connections_.find_if([&](const device_connection& c) { return c.id == device_id; });
}

// Searches walk every list without touching the shared cursors, so a lookup may run while a
// worker iterates a list.
handle_path handle_registry::find_application(const void* handle) const {
  handle_path path;
  connections_.find_if([&](device_connection& c) {
    application_object* app =
        c.applications.find_if([&](const application_object& a) { return a.tag.names(handle); });
    if (app == nullptr) return false;
    path.connection = &c;
    path.application = app;
    return true;
  });
  return path;
}

handle_path handle_registry::find_container(const void* handle) const {
  handle_path path;
  connections_.find_if([&](device_connection& c) {
    return c.applications.find_if([&](application_object& a) {
      container_object* cont =
          a.containers.find_if([&](const container_object& k) { return k.tag.names(handle); });
      if (cont == nullptr) return false;
      path = {&c, &a, cont, nullptr};
      return true;
    }) != nullptr;
  });
  return path;
}

handle_path handle_registry::find_gm_handle(const void* handle) const {
  handle_path path;
  connections_.find_if([&](device_connection& c) {
    gm_sc_digest* digest =
        c.digests.find_if([&](const gm_sc_digest& d) { return d.tag.names(handle); });
    if (digest == nullptr) return false;
    path = {&c, nullptr, nullptr, digest};
    return true;
  });
  if (path.object != nullptr) return path;
  connections_.find_if([&](device_connection& c) {
    return c.applications.find_if([&](application_object& a) {
      return a.containers.find_if([&](container_object& k) {
        gm_handle* found =
            k.keys.find_if([&](const gm_sc_key& key) { return key.tag.names(handle); });
        if (found == nullptr) {
          found = k.macs.find_if([&](const gm_sc_mac& m) { return m.tag.names(handle); });
        }
        if (found == nullptr) return false;
        path = {&c, &a, &k, found};
        return true;
      }) != nullptr;
    }) != nullptr;
  });
  return path;
}

// Called with the registry guard held; the connection's own guard comes second, always.
void handle_registry::close_lock(const device_connection& connection) {
  const std::lock_guard hold(connection.token_lock->guard);
  connection.token_lock->closed = true;
  // Locks with nothing held need no entry, since nobody has to release them later.
  if (!connection.token_lock->holds.empty()) closed_holds_[connection.id] = connection.token_lock;
}

void handle_registry::remove(device_connection* connection) {
  const std::lock_guard hold(guard_);
  // The lock must be closed before the connection leaves the list, and the membership test keeps
  // an unregistered pointer from being dereferenced.
  if (connections_.contains(connection)) close_lock(*connection);
  connections_.remove(connection);
}

void handle_registry::clear() {
  const std::lock_guard hold(guard_);
  // Returning false each time makes find_if visit every connection.
  connections_.find_if([&](const device_connection& c) {
    close_lock(c);
    return false;
  });
  connections_.clear();
}

std::shared_ptr<connection_lock> handle_registry::find_lock(std::uint32_t device_id,
                                                            bool closed_too) const {
  const std::lock_guard hold(guard_);
  if (const device_connection* found = find_device(device_id)) return found->token_lock;
  const auto closed = closed_holds_.find(device_id);
  if (closed == closed_holds_.end()) return nullptr;
  // This copy keeps the lock alive after the map entry is erased.
  const std::shared_ptr<connection_lock> link = closed->second;
  bool released = false;
  {
    // The inner scope lets go of the lock's guard before the map is changed.
    const std::lock_guard link_hold(link->guard);
    released = link->holds.empty();
  }
  if (released) {
    closed_holds_.erase(closed);
    return nullptr;
  }
  // Some holds remain, so only callers that ask for closed connections get the lock.
  return closed_too ? link : nullptr;
}

handle_registry& registry() {
  static handle_registry instance;
  return instance;
}

}  // namespace zq5::frame

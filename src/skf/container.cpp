// SPDX-License-Identifier: Apache-2.0
#include "skf/container.h"

#include <memory>
#include <string_view>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "frame/output_buffer.h"
#include "frame/status.h"
#include "skf/answer_readers.h"
#include "skf/application.h"
#include "skf/names.h"
#include "skf/session_key_lifetime.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// Names go into the command after the application identifier; a name over the limit is refused
// before any command is built, whichever function carries it.
result container_name(const char* name, std::string_view& out) {
  return checked_name(name, k_max_container_name, failure::invalid_param, out);
}

// Narrows the stored identifier to the 16 bits the container commands take. It dereferences
// path.application without a check, so the path must have been resolved first.
std::uint16_t app_id(const frame::handle_path& path) {
  return static_cast<std::uint16_t>(path.application->id);
}

// "CreateContainer" or "OpenContainer" sent; the identifier answered becomes a new handle.
result register_handle(const frame::handle_path& app, std::string_view name,
                       apdu::command_ptr command, HCONTAINER* container) {
  if (const result sent = apdu::run_command(*app.connection, *command); !sent) return sent;
  auto object = std::make_unique<frame::container_object>();
  object->name = std::string(name);
  object->id = crypto::get_be16(command->response_data().data());
  object->application_id = app.application->id;
  *container = frame::handle_of(*object);
  app.application->containers.append(object.release());
  return result::success();
}

// The handle is resolved before the name is looked at, so when both are bad the caller gets the
// handle's error. Nothing is sent to the token on either failure.
result application_and_name(HAPPLICATION application, const char* name, frame::handle_path& path,
                            std::string_view& checked) {
  if (const result found = resolve_application(application, path); !found) return found;
  return container_name(name, checked);
}

}  // namespace

result resolve_container(const void* handle, frame::handle_path& path) {
  if (handle == nullptr) return result::fail(failure::invalid_handle);
  // The path is overwritten even when the lookup fails, so callers use it only after success.
  path = frame::registry().find_container(handle);
  if (path.container == nullptr) return result::fail(failure::invalid_handle);
  return result::success();
}

result read_container_info(const frame::handle_path& path, container_info& info) {
  // The container is addressed by its cached name here, not by its identifier as in
  // close_container.
  apdu::command_ptr command =
      apdu::container_commands().get_container_info(app_id(path), path.container->name);
  // The answer shape holds it to its 11 bytes: a shorter one never reaches the decoding.
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  const std::span<const std::uint8_t> answer = command->response_data();
  info.type = answer[0];
  // Byte 0 is the type, bytes 1 to 4 and 5 to 8 are the two values, high byte first, and bytes 9
  // and 10 the flags. For example 00 00 01 00 reads as 256.
  info.first = crypto::get_be32(&answer[1]);
  info.second = crypto::get_be32(&answer[5]);
  info.first_flag = answer[9];
  info.second_flag = answer[10];
  return result::success();
}

result create_container(HAPPLICATION application, const char* name, HCONTAINER* container) {
  frame::handle_path path;
  std::string_view checked;
  if (const result ok = application_and_name(application, name, path, checked); !ok) return ok;
  // Tested before the command is sent; otherwise the token would create a container whose handle
  // could not be returned.
  if (container == nullptr) return result::fail(failure::invalid_param);
  return register_handle(
      path, checked, apdu::container_commands().create_container(app_id(path), checked), container);
}

result open_container(HAPPLICATION application, const char* name, HCONTAINER* container) {
  frame::handle_path path;
  std::string_view checked;
  if (const result ok = application_and_name(application, name, path, checked); !ok) return ok;
  if (container == nullptr) return result::fail(failure::invalid_param);
  // Each open gives a handle of its own, also for a container open already.
  return register_handle(
      path, checked, apdu::container_commands().open_container(app_id(path), checked), container);
}

result close_container(HCONTAINER container) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  // Its session keys go first, while the container is still open on the token.
  release_keys(*path.connection, *path.container);
  apdu::command_ptr command = apdu::container_commands().close_container(
      app_id(path), static_cast<std::uint16_t>(path.container->id));
  // A handle the token did not close stays valid (without its session keys).
  if (const result closed = apdu::run_command(*path.connection, *command); !closed) return closed;
  path.application->containers.remove(path.container);
  return result::success();
}

result delete_container(HAPPLICATION application, const char* name) {
  frame::handle_path path;
  std::string_view checked;
  if (const result ok = application_and_name(application, name, path, checked); !ok) return ok;
  apdu::command_ptr command = apdu::container_commands().delete_container(app_id(path), checked);
  // On failure the handles are kept, since the token has not confirmed that the container is gone.
  if (const result deleted = apdu::run_command(*path.connection, *command); !deleted) {
    return deleted;
  }
  // Every handle of the container goes with it.
  path.application->containers.remove_if(
      [&](const frame::container_object& c) { return c.name == checked; });
  return result::success();
}

result enum_container(HAPPLICATION application, char* name_list, ULONG* size) {
  frame::handle_path path;
  if (const result found = resolve_application(application, path); !found) return found;
  if (size == nullptr) return result::fail(failure::invalid_param);
  list_pages pages;
  // Starts true so that at least one command is sent, even for an application without containers.
  bool more = true;
  while (more) {
    // A fresh command with the same arguments is built for each page; no position is passed along.
    apdu::command_ptr command = apdu::container_commands().enum_containers(app_id(path));
    // With more_entries::accepted the "more entries" status comes back as success, so the loop can
    // go on instead of ending with an error.
    if (const result sent =
            apdu::run_command(*path.connection, *command, apdu::more_entries::accepted);
        !sent) {
      return sent;
    }
    more = command->status_word() == frame::SW_MORE_ENTRIES;
    // A failure on any page abandons the whole list: the caller's buffer and size are handed over
    // only after the last page.
    if (const result added = pages.add(command->response_data(), more); !added) return added;
  }
  return frame::deliver(pages.bytes(), name_list, size);
}

result get_container_type(HCONTAINER container, ULONG* type) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (type == nullptr) return result::fail(failure::invalid_param);
  // The full record is read from the token on each call, although only the type is used; the
  // handle caches none of it.
  container_info info;
  if (const result read = read_container_info(path, info); !read) return read;
  *type = info.type;
  return result::success();
}

result get_container_info(HCONTAINER container, BYTE* type, ULONG* first, ULONG* second,
                          BYTE* first_flag, BYTE* second_flag) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  // All five outputs are required, and they are assigned only after the read succeeded, so a
  // failed call changes none of them.
  if (type == nullptr || first == nullptr || second == nullptr || first_flag == nullptr ||
      second_flag == nullptr) {
    return result::fail(failure::invalid_param);
  }
  container_info info;
  if (const result read = read_container_info(path, info); !read) return read;
  *type = info.type;
  *first = info.first;
  *second = info.second;
  *first_flag = info.first_flag;
  *second_flag = info.second_flag;
  return result::success();
}

}  // namespace zq5::skf

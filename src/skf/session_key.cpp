// SPDX-License-Identifier: Apache-2.0
#include "skf/session_key.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "frame/handles.h"
#include "memory/wiping_allocator.h"
#include "skf/answer_readers.h"
#include "skf/blob_formats.h"
#include "skf/session_key_lifetime.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// Makes session keys on a token and reads random bytes from it. The key functions first resolve
// their handle to a connection, an application and a container, then translate the algorithm, and
// build a command that create_key sends. create_key turns the answer into a key object that joins
// the container's list. The caller's HANDLE is that object's address, so it holds good only while
// the container's list keeps the object. Keys set on a bare device handle have no container of
// their own and go into a reserved one, opened on first use and found again in the connection's
// lists afterwards.
const std::string k_reserved_name(k_reserved_store_name.begin(), k_reserved_store_name.end());

// Unknown handles and known but disconnected devices both give null, so a caller cannot tell them
// apart.
frame::device_connection* connected(const void* handle) {
  frame::device_connection* connection = frame::find_connection(handle);
  return connection != nullptr && connection->connected ? connection : nullptr;
}

// The interface identifier as the token knows it, refused unless it names a cipher.
result token_algorithm(ULONG algorithm, std::uint32_t& out) {
  // The result is written even when the algorithm is refused, so callers may use it only after
  // success.
  out = to_token_alg(algorithm);
  return is_token_cipher_alg(out) ? result::success() : result::fail(failure::invalid_param);
}

// Sends the creating command and adds the key to the container. On a full key table (6A84) the
// evicted key is destroyed, unless a live handle names it, and the creation tried once more.
template <typename Build>
result create_key(frame::device_connection& connection, frame::container_object& container,
                  Build build, std::uint32_t algorithm, HANDLE* key) {
  apdu::command_ptr command = build();
  result sent = apdu::run_command(connection, *command);
  if (!sent) {
    if (const result room = make_room(connection, container, sent); !room) return room;
    command = build();
    sent = apdu::run_command(connection, *command);
    if (!sent) return sent;
  }
  // The answer shape holds it to exactly the 2-byte identifier.
  const std::uint32_t id = crypto::get_be16(command->response_data().data());
  auto object = std::make_unique<frame::gm_sc_key>(id, algorithm);
  *key = frame::handle_of(*object);
  container.keys.append(object.release());
  return result::success();
}

// Gives the reserved application of this connection, opening it on the token only when the
// connection's list does not hold it yet. The list owns the object, and the caller borrows the
// pointer.
result reserved_application(frame::device_connection& connection, frame::application_object*& out) {
  out = connection.applications.find_if(
      [](const frame::application_object& a) { return a.name == k_reserved_name; });
  if (out != nullptr) return result::success();
  apdu::command_ptr command = apdu::application_commands().open_application(k_reserved_name);
  if (const result sent = apdu::run_command(connection, *command); !sent) return sent;
  // The answer is parsed before the object is built, so a malformed one adds nothing to the list.
  const std::optional<open_answer> answer = read_open_answer(command->response_data());
  if (!answer) return result::fail(failure::bad_answer);
  auto object = std::make_unique<frame::application_object>();
  object->name = k_reserved_name;
  object->id = answer->application;
  std::copy(std::begin(answer->record), std::end(answer->record), object->record);
  out = object.get();
  connection.applications.append(object.release());
  return result::success();
}

// Works like reserved_application, one level down: the application must be open already, because
// its identifier goes into the open command.
result reserved_container(frame::device_connection& connection,
                          frame::application_object& application, frame::container_object*& out) {
  out = application.containers.find_if(
      [](const frame::container_object& c) { return c.name == k_reserved_name; });
  if (out != nullptr) return result::success();
  apdu::command_ptr command = apdu::container_commands().open_container(
      static_cast<std::uint16_t>(application.id), k_reserved_name);
  if (const result sent = apdu::run_command(connection, *command); !sent) return sent;
  auto object = std::make_unique<frame::container_object>();
  object->name = k_reserved_name;
  // The identifier is big-endian, so the bytes 01 02 give 0x0102.
  object->id = crypto::get_be16(command->response_data().data());
  object->application_id = application.id;
  out = object.get();
  application.containers.append(object.release());
  return result::success();
}

}  // namespace

// Fills the buffer piece by piece: a length of 2500 takes three commands, for 1024, 1024 and 452
// bytes. A length of zero sends none and succeeds, though the device must still be connected and
// the buffer non-null.
result gen_random(DEVHANDLE device, BYTE* out, ULONG length) {
  frame::device_connection* connection = connected(device);
  if (connection == nullptr || out == nullptr) return result::fail(failure::invalid_param);
  // Collected apart and handed out only whole: a failed piece leaves the caller's buffer as it
  // was.
  memory::wiped_bytes collected;
  // Reserving the full length up front keeps the buffer from growing midway, which would copy the
  // random bytes from one block to another.
  collected.reserve(length);
  for (ULONG done = 0; done < length;) {
    const ULONG piece = std::min<ULONG>(k_random_piece, length - done);
    apdu::command_ptr command = apdu::device_commands().gen_random(piece);
    if (const result sent = apdu::run_command(*connection, *command); !sent) return sent;
    const auto answer = command->response_data();
    collected.insert(collected.end(), answer.begin(), answer.end());
    done += piece;
  }
  std::copy(collected.begin(), collected.end(), out);
  return result::success();
}

result generate_key(HCONTAINER container, ULONG algorithm, HANDLE* key) {
  const frame::handle_path path = frame::registry().find_container(container);
  if (path.container == nullptr) return result::fail(failure::invalid_handle);
  if (key == nullptr) return result::fail(failure::invalid_param);
  std::uint32_t token_alg = 0;
  if (const result ok = token_algorithm(algorithm, token_alg); !ok) return ok;
  const auto build = [&] {
    return apdu::cipher_commands().generate_session_key(
        static_cast<std::uint16_t>(path.application->id),
        static_cast<std::uint16_t>(path.container->id), token_alg);
  };
  return create_key(*path.connection, *path.container, build, token_alg, key);
}

result import_plain_session_key(HCONTAINER container, const BYTE* value, ULONG algorithm,
                                HANDLE* key) {
  const frame::handle_path path = frame::registry().find_container(container);
  if (path.container == nullptr) return result::fail(failure::invalid_handle);
  if (value == nullptr || key == nullptr) return result::fail(failure::invalid_param);
  std::uint32_t token_alg = 0;
  if (const result ok = token_algorithm(algorithm, token_alg); !ok) return ok;
  const auto build = [&] {
    return apdu::cipher_commands().set_session_key(static_cast<std::uint16_t>(path.application->id),
                                                   static_cast<std::uint16_t>(path.container->id),
                                                   token_alg,
                                                   std::span(value, cipher_key_length(token_alg)));
  };
  return create_key(*path.connection, *path.container, build, token_alg, key);
}

result set_symm_key(DEVHANDLE device, const BYTE* value, ULONG algorithm, HANDLE* key) {
  frame::device_connection* connection = frame::find_connection(device);
  if (connection == nullptr) return result::fail(failure::invalid_handle);
  if (value == nullptr || key == nullptr) return result::fail(failure::invalid_param);
  std::uint32_t token_alg = 0;
  if (const result ok = token_algorithm(algorithm, token_alg); !ok) return ok;
  frame::application_object* application = nullptr;
  if (const result ok = reserved_application(*connection, application); !ok) return ok;
  frame::container_object* container = nullptr;
  if (const result ok = reserved_container(*connection, *application, container); !ok) return ok;
  const auto build = [&] {
    return apdu::cipher_commands().set_session_key(
        static_cast<std::uint16_t>(application->id), static_cast<std::uint16_t>(container->id),
        token_alg, std::span(value, cipher_key_length(token_alg)));
  };
  return create_key(*connection, *container, build, token_alg, key);
}

}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
#include "skf/application.h"

#include <algorithm>
#include <cstring>

#include "apdu/builders.h"
#include "apdu/command_data.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "frame/output_buffer.h"
#include "frame/status.h"
#include "skf/answer_readers.h"
#include "skf/device_info.h"
#include "skf/names.h"
#include "skf/session_key_lifetime.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// Byte widths inside the create record. A PIN takes 16 bytes and the name 32, so the fields lie at
// name 0, administrator PIN 32, its retries 48, user PIN 52, its retries 68 and rights 72.
constexpr std::size_t k_record_pin_field = 16;
constexpr std::size_t k_record_name_field = 32;
// Byte offset in the device record of the 16-bit big-endian option word that delete_application
// tests.
constexpr std::size_t k_record_option_flags = 226;

// Gives null both for a handle that is not known and for a known connection that is no longer
// connected. Callers cannot tell the two apart and report invalid_param for either.
frame::device_connection* connected(const void* handle) {
  frame::device_connection* connection = frame::find_connection(handle);
  return connection != nullptr && connection->connected ? connection : nullptr;
}

// A PIN goes into the record as its first 16 characters, zero-padded.
void append_pin_field(memory::wiped_bytes& record, const char* pin) {
  // strnlen stops at 16, so a longer PIN is cut without an error and no byte past the field is
  // read. A 6-character PIN gives 6 bytes and 10 zeros. The pointer must not be null; create()
  // checks that.
  const std::size_t length = strnlen(pin, k_record_pin_field);
  record.insert(record.end(), pin, pin + length);
  record.resize(record.size() + k_record_pin_field - length, 0);
}

// Builds the 80-byte plain record by appending fields in order, so each append depends on the ones
// before it having filled their width exactly. The caller must have checked the name's length and
// that both PINs are non-null.
memory::wiped_bytes application_record(std::string_view name, const char* admin_pin,
                                       DWORD admin_retries, const char* user_pin,
                                       DWORD user_retries, DWORD rights) {
  memory::wiped_bytes record;
  // Room for the 84-byte extended form is reserved at once, so neither the fields nor the
  // extension added by create() make the buffer grow and move while it holds PINs.
  record.reserve(k_application_record_ex_size);
  apdu::append(record, name);
  // Only pads while the name is at most 31 bytes, which also leaves at least one zero after it. A
  // name above 32 would be cut here.
  record.resize(k_record_name_field, 0);
  append_pin_field(record, admin_pin);
  std::uint8_t word[4];
  crypto::put_be32(admin_retries, word);
  apdu::append(record, word);
  append_pin_field(record, user_pin);
  crypto::put_be32(user_retries, word);
  apdu::append(record, word);
  // The rights word goes low byte first, unlike the counts.
  crypto::put_le32(rights, word);
  apdu::append(record, word);
  // The fields end at byte 76; the last 4 bytes of the plain record are zeros.
  record.resize(k_application_record_size, 0);
  return record;
}

// "OpenApplication" by name: the identifier the token gives, or the failure.
result open_on_token(const frame::device_connection& connection, std::string_view name,
                     open_answer& opened) {
  // `opened` is written only when the command succeeded and its answer could be decoded, so a
  // caller's value survives a failure.
  apdu::command_ptr command = apdu::application_commands().open_application(name);
  if (const result sent = apdu::run_command(connection, *command); !sent) return sent;
  const std::optional<open_answer> answer = read_open_answer(command->response_data());
  if (!answer) return result::fail(failure::bad_answer);
  opened = *answer;
  return result::success();
}

// Opens by name and registers a new handle with the connection.
result open_handle(frame::device_connection& connection, std::string_view name,
                   HAPPLICATION* application) {
  open_answer opened;
  // The token is asked first: on failure nothing is registered and *application keeps its old
  // value. Every successful call registers a separate handle, even for a name that is already
  // open.
  if (const result open = open_on_token(connection, name, opened); !open) return open;
  auto object = std::make_unique<frame::application_object>();
  object->name = std::string(name);
  object->id = opened.application;
  std::copy(std::begin(opened.record), std::end(opened.record), object->record);
  *application = frame::handle_of(*object);
  // release() hands the object to the connection's list, which owns it from here until
  // close_application or delete_application removes it.
  connection.applications.append(object.release());
  return result::success();
}

// Both callers fill this by position, so the field order matters: swapping the two PINs or the two
// retry counts would still compile. The pointers are borrowed and need to last only for the call
// to create().
struct create_arguments {
  const char* name;
  const char* admin_pin;
  DWORD admin_retries;
  const char* user_pin;
  DWORD user_retries;
  DWORD rights;
  const std::array<BYTE, 4>* extension;  // null: the plain record
  HAPPLICATION* application;
};

// Shared path of both create functions: check the arguments, build the record, create on the
// token, then open the new application to obtain a handle. The callers check the connection and,
// where it applies, the rights.
result create(frame::device_connection& connection, const create_arguments& a) {
  std::string_view name;
  if (const result checked =
          checked_name(a.name, k_max_application_name, failure::name_length, name);
      !checked) {
    return checked;
  }
  // Checked before anything is sent, so that no application is created on the token when its
  // handle could not be returned.
  if (a.admin_pin == nullptr || a.user_pin == nullptr || a.application == nullptr) {
    return result::fail(failure::invalid_param);
  }
  memory::wiped_bytes record =
      application_record(name, a.admin_pin, a.admin_retries, a.user_pin, a.user_retries, a.rights);
  // The 4 extension bytes follow the complete 80-byte record, giving 84; they do not replace its
  // zero tail.
  if (a.extension != nullptr) apdu::append(record, *a.extension);
  apdu::command_ptr command = apdu::application_commands().create_application(record);
  if (const result created = apdu::run_command(connection, *command); !created) return created;
  // The application exists now; a failed open is still reported, and no handle is returned.
  return open_handle(connection, name, a.application);
}

}  // namespace

// Compares whole values instead of testing bits: administrator with user is the one combination
// accepted, and any other mix of flags is refused.
bool valid_rights(std::uint32_t rights) {
  return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT ||
         rights == SECURE_USER_ACCOUNT || rights == (SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT) ||
         rights == SECURE_ANYONE_ACCOUNT;
}

// `path` is overwritten even when the lookup fails, so use it only after success.
result resolve_application(const void* handle, frame::handle_path& path) {
  if (handle == nullptr) return result::fail(failure::invalid_handle);
  path = frame::registry().find_application(handle);
  if (path.application == nullptr) return result::fail(failure::invalid_handle);
  return result::success();
}

result create_application(DEVHANDLE device, const char* name, const char* admin_pin,
                          DWORD admin_retries, const char* user_pin, DWORD user_retries,
                          DWORD create_file_rights, HAPPLICATION* application) {
  frame::device_connection* connection = connected(device);
  // The rights are judged here because the plain form refuses unknown values on the host, before
  // any command is sent.
  if (connection == nullptr || !valid_rights(create_file_rights)) {
    return result::fail(failure::invalid_param);
  }
  return create(*connection, {name, admin_pin, admin_retries, user_pin, user_retries,
                              create_file_rights, nullptr, application});
}

result create_application_ex(DEVHANDLE device, const char* name, const char* admin_pin,
                             DWORD admin_retries, const char* user_pin, DWORD user_retries,
                             DWORD create_file_rights, std::array<BYTE, 4> extension,
                             HAPPLICATION* application) {
  // The extended record is the token's own: its rights are not judged here, but the host must
  // have authenticated to the device.
  frame::device_connection* connection = connected(device);
  // A missing authentication is reported as invalid_param here, while delete_application reports
  // it as invalid_handle.
  if (connection == nullptr || !connection->authenticated) {
    return result::fail(failure::invalid_param);
  }
  return create(*connection, {name, admin_pin, admin_retries, user_pin, user_retries,
                              create_file_rights, &extension, application});
}

result enum_application(DEVHANDLE device, char* name_list, ULONG* size) {
  const frame::device_connection* connection = connected(device);
  if (connection == nullptr || size == nullptr) return result::fail(failure::invalid_param);
  // The same command is repeated until the token answers with something other than "more follow";
  // the token keeps its place in the list. The loop ends because list_pages refuses a "more" page
  // without bytes and a total above 65535.
  list_pages pages;
  bool more = true;
  while (more) {
    apdu::command_ptr command = apdu::application_commands().enum_application();
    // Without more_entries::accepted the 6A9E status would count as a failure and the first page
    // of a longer list would be lost.
    if (const result sent = apdu::run_command(*connection, *command, apdu::more_entries::accepted);
        !sent) {
      return sent;
    }
    more = command->status_word() == frame::SW_MORE_ENTRIES;
    if (const result added = pages.add(command->response_data(), more); !added) return added;
  }
  // The whole list is fetched before the caller's buffer is looked at, so a call that only asks
  // for the size talks to the token as well.
  return frame::deliver(pages.bytes(), name_list, size);
}

result delete_application(DEVHANDLE device, const char* name) {
  frame::device_connection* connection = connected(device);
  if (connection == nullptr) return result::fail(failure::invalid_param);
  // Device authentication first: without it nothing is touched, fingerprints included.
  if (!connection->authenticated) return result::fail(failure::invalid_handle);
  std::string_view checked;
  if (const result ok = checked_name(name, k_max_application_name, failure::name_length, checked);
      !ok) {
    return ok;
  }
  device_record record{};
  if (const result read = read_device_record(*connection, record); !read) return read;
  // A mask test on the big-endian word: bytes 00 02 or 01 02 have the flag set, 01 00 does not.
  // Without the flag the application is deleted directly.
  if ((crypto::get_be16(&record[k_record_option_flags]) & k_option_fingerprints) != 0) {
    // The erase commands need the application's identifier, which only an open gives. This open is
    // internal and registers no handle. If it fails, the deletion stops with that failure.
    open_answer opened;
    if (const result open = open_on_token(*connection, checked, opened); !open) return open;
    // Both kinds of fingerprint record go; the token may have none, so the results do not count.
    for (const std::uint8_t p2 : {std::uint8_t{1}, std::uint8_t{0}}) {
      apdu::command_ptr erase =
          apdu::fingerprint_commands().delete_finger_print(0xFF, p2, opened.application);
      static_cast<void>(apdu::run_command(*connection, *erase));
    }
    apdu::command_ptr close = apdu::application_commands().close_application(opened.application);
    static_cast<void>(apdu::run_command(*connection, *close));
  }
  // Reached with the fingerprint records already erased, so a failure here leaves the application
  // in place without them.
  apdu::command_ptr command = apdu::application_commands().delete_application(checked);
  if (const result deleted = apdu::run_command(*connection, *command); !deleted) return deleted;
  // Host handles go only after the token has deleted the application. Matching by name removes all
  // of them, since one application may have been opened several times; callers' copies are invalid
  // afterwards.
  connection->applications.remove_if(
      [&](const frame::application_object& a) { return a.name == checked; });
  return result::success();
}

result open_application(DEVHANDLE device, const char* name, HAPPLICATION* application) {
  frame::device_connection* connection = connected(device);
  if (connection == nullptr || application == nullptr) return result::fail(failure::invalid_param);
  std::string_view checked;
  if (const result ok = checked_name(name, k_max_application_name, failure::name_length, checked);
      !ok) {
    return ok;
  }
  return open_handle(*connection, checked, application);
}

// Closes in the order session keys, token, host handle. Each step needs the next one's object to
// exist still: the keys need the open application, and the close command needs the identifier kept
// in the handle's object.
result close_application(HAPPLICATION application) {
  frame::handle_path path;
  if (const result found = resolve_application(application, path); !found) return found;
  // The session keys of its containers go first, while the application is still open.
  release_keys(*path.connection, *path.application);
  apdu::command_ptr command = apdu::application_commands().close_application(
      static_cast<std::uint16_t>(path.application->id));
  // A handle the token did not close stays valid (without its session keys).
  if (const result closed = apdu::run_command(*path.connection, *command); !closed) return closed;
  // Last use of path.application: once it is removed from the list, the handle no longer resolves.
  path.connection->applications.remove(path.application);
  return result::success();
}

}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
#include "skf/file.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "apdu/builders.h"
#include "apdu/command_data.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "device/device_access.h"
#include "frame/handles.h"
#include "frame/output_buffer.h"
#include "frame/status.h"
#include "skf/answer_readers.h"
#include "skf/application.h"
#include "skf/names.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// Offsets on the wire are 16-bit: no piece starts at or beyond this.
constexpr std::size_t k_offset_limit = 0x10000;
// What the token's buffer holds beyond a transfer block, and the fields of a "WriteFile"
// besides its name and data: application, offset, name length, data length.
constexpr std::size_t k_block_headroom = 32;
constexpr std::size_t k_write_fields = 8;

struct application_path {
  const frame::device_connection* connection = nullptr;
  std::uint16_t id = 0;
};

result resolve(HAPPLICATION handle, application_path& out) {
  frame::handle_path path;
  if (const result found = resolve_application(handle, path); !found) return found;
  out = {path.connection, static_cast<std::uint16_t>(path.application->id)};
  return result::success();
}

result file_name(const char* name, std::string_view& out) {
  return checked_name(name, k_max_file_name, failure::name_length, out);
}

// The data bytes of one piece: the token's transfer block.
result transfer_block(const frame::device_connection& connection, std::size_t& block) {
  const device::device_base* device = device::connection_device(connection);
  if (device == nullptr) {
    frame::last_status_word = frame::SW_SEND_FAILED;
    return result::token(frame::SW_SEND_FAILED);
  }
  block = std::min<std::size_t>(device->transfer_block(), k_max_file_size);
  return result::success();
}

// One "ReadFile" piece into out; got is what the token sent.
result read_piece(const application_path& app, std::string_view name, std::size_t position,
                  std::size_t length, BYTE* out, std::size_t& got) {
  apdu::command_ptr command = apdu::file_commands().read_file(
      app.id, static_cast<std::uint16_t>(position), static_cast<std::uint16_t>(length), name);
  if (const result sent = apdu::run_command(*app.connection, *command); !sent) return sent;
  // The answer shape holds it to at most the length asked for.
  const auto answer = command->response_data();
  std::copy(answer.begin(), answer.end(), out);
  got = answer.size();
  return result::success();
}

}  // namespace

result create_file(HAPPLICATION application, const char* name, ULONG size, ULONG read_rights,
                   ULONG write_rights) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  std::string_view checked;
  if (const result ok = file_name(name, checked); !ok) return ok;
  if (size > k_max_file_size) return result::fail(failure::data_length);
  if (!valid_rights(read_rights) || !valid_rights(write_rights)) {
    return result::fail(failure::invalid_param);
  }
  memory::wiped_bytes record;
  record.reserve(k_file_record_size);
  apdu::append(record, checked);
  record.resize(32, 0);
  std::uint8_t word[4];
  crypto::put_be32(size, word);
  apdu::append(record, word);
  // Rights go low byte first.
  crypto::put_le32(read_rights, word);
  apdu::append(record, word);
  crypto::put_le32(write_rights, word);
  apdu::append(record, word);
  apdu::command_ptr command = apdu::file_commands().create_file(app.id, record);
  return apdu::run_command(*app.connection, *command);
}

result delete_file(HAPPLICATION application, const char* name) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  std::string_view checked;
  if (const result ok = file_name(name, checked); !ok) return ok;
  apdu::command_ptr command = apdu::file_commands().delete_file(app.id, checked);
  return apdu::run_command(*app.connection, *command);
}

result enum_files(HAPPLICATION application, char* name_list, ULONG* size) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  if (size == nullptr) return result::fail(failure::invalid_param);
  list_pages pages;
  bool more = true;
  while (more) {
    apdu::command_ptr command = apdu::file_commands().enum_files(app.id);
    if (const result sent =
            apdu::run_command(*app.connection, *command, apdu::more_entries::accepted);
        !sent) {
      return sent;
    }
    more = command->status_word() == frame::SW_MORE_ENTRIES;
    if (const result added = pages.add(command->response_data(), more); !added) return added;
  }
  return frame::deliver(pages.bytes(), name_list, size);
}

result get_file_info(HAPPLICATION application, const char* name, FILEATTRIBUTE* info) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  std::string_view checked;
  // A name too long for FileName is an invalid argument here, as the interface has it.
  if (const result ok = checked_name(name, k_max_file_name, failure::invalid_param, checked); !ok) {
    return ok;
  }
  apdu::command_ptr command = apdu::file_commands().get_file_info(app.id, checked);
  if (const result sent = apdu::run_command(*app.connection, *command); !sent) return sent;
  const std::optional<file_info> read = read_file_info(command->response_data());
  if (!read) return result::fail(failure::bad_answer);
  if (info != nullptr) {
    FILEATTRIBUTE out{};
    std::memcpy(out.FileName, checked.data(), checked.size());
    out.FileSize = read->size;
    out.ReadRights = read->read_rights;
    out.WriteRights = read->write_rights;
    std::memcpy(info, &out, sizeof out);
  }
  return result::success();
}

result read_file(HAPPLICATION application, const char* name, ULONG offset, ULONG size, BYTE* out,
                 ULONG* length) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  std::string_view checked;
  if (const result ok = file_name(name, checked); !ok) return ok;
  if (out == nullptr || length == nullptr) return result::fail(failure::invalid_param);
  if (offset > k_max_file_size || size > k_max_file_size) {
    return result::fail(failure::data_length);
  }
  if (*length < size) {
    *length = size;
    return result::fail(failure::buffer_too_small);
  }
  std::size_t block = 0;
  if (const result ok = transfer_block(*app.connection, block); !ok) return ok;
  // No file reaches past the 16-bit offsets: the read ends there at the latest, as at a file's
  // end, so no piece's offset wraps.
  std::size_t remaining = std::min<std::size_t>(size, k_offset_limit - offset);
  std::size_t position = offset;
  std::size_t copied = 0;
  bool ended = false;
  while (remaining > 0 && !ended) {
    const std::size_t piece = std::min(block, remaining);
    std::size_t got = 0;
    if (const result ok = read_piece(app, checked, position, piece, out + copied, got); !ok) {
      return ok;
    }
    copied += got;
    position += got;
    remaining -= got;
    ended = got < piece;
  }
  *length = static_cast<ULONG>(copied);
  return result::success();
}

result write_file(HAPPLICATION application, const char* name, ULONG offset, const BYTE* data,
                  ULONG size) {
  application_path app;
  if (const result found = resolve(application, app); !found) return found;
  std::string_view checked;
  if (const result ok = file_name(name, checked); !ok) return ok;
  if (data == nullptr && size != 0) return result::fail(failure::invalid_param);
  // Every piece's offset must fit its 16 bits; a write that could not finish does not start.
  if (offset > k_max_file_size || size > k_max_file_size ||
      static_cast<std::size_t>(offset) + size > k_offset_limit) {
    return result::fail(failure::data_length);
  }
  if (size == 0) return result::success();
  std::size_t block = 0;
  if (const result ok = transfer_block(*app.connection, block); !ok) return ok;
  // The token's buffer holds a block plus 32 bytes of a command's own fields; a "WriteFile"
  // carries 8 + the name's length of them, so a long name shortens the piece rather than
  // overflowing the buffer (the token would refuse every full piece).
  const std::size_t fields = k_write_fields + checked.size();
  if (fields > k_block_headroom)
    block = std::max<std::size_t>(1, block - std::min(block, fields - k_block_headroom));
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min<std::size_t>(block, size - done);
    apdu::command_ptr command = apdu::file_commands().write_file(
        app.id, static_cast<std::uint16_t>(offset + done), checked, std::span(data + done, piece));
    // Pieces already written stay written.
    if (const result sent = apdu::run_command(*app.connection, *command); !sent) return sent;
    done += piece;
  }
  return result::success();
}

}  // namespace zq5::skf

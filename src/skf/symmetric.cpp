// SPDX-License-Identifier: Apache-2.0
#include "skf/symmetric.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "device/device_access.h"
#include "frame/handles.h"
#include "frame/status.h"
#include "memory/wiping_allocator.h"
#include "skf/blob_formats.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;
using operation = frame::gm_sc_key::operation;

constexpr std::uint8_t k_bulk_encrypt = 1;
constexpr std::uint8_t k_bulk_decrypt = 0;
constexpr std::uint8_t k_cipher_mode_on = 1;
constexpr std::uint8_t k_cipher_mode_off = 0;
constexpr std::uint32_t k_sector = 512;
constexpr std::uint32_t k_bulk_limit = 32768;  // the channel's buffer

// No device object is kept here: an exchange that finds the token gone destroys it, so each use
// looks it up again through the connection.
struct key_path {
  frame::device_connection* connection = nullptr;
  frame::gm_sc_key* key = nullptr;
  apdu::key_address address;
  std::uint32_t block = 16;
};

// The connection's device object while it is still listed; nullptr once the token is gone.
device::device_base* device_of(const key_path& path) {
  return device::connection_device(*path.connection);
}

result resolve(HANDLE handle, key_path& out) {
  if (handle == nullptr) return result::fail(failure::invalid_handle);
  const frame::handle_path path = frame::registry().find_gm_handle(handle);
  if (path.object == nullptr || path.object->handle_kind() != frame::gm_handle::session_key)
    return result::fail(failure::invalid_handle);
  out.connection = path.connection;
  out.key = static_cast<frame::gm_sc_key*>(path.object);
  out.address = {static_cast<std::uint16_t>(path.application->id),
                 static_cast<std::uint16_t>(path.container->id),
                 static_cast<std::uint16_t>(out.key->key_id)};
  out.block = cipher_block_size(out.key->algorithm);
  return result::success();
}

// The token's state of the key must be the operation asked for.
result in_operation(const key_path& path, operation wanted) {
  return path.key->current == wanted ? result::success() : result::fail(failure::not_initialized);
}

bool pads(const key_path& path) {
  return path.key->padding_type == 1;
}

// ECB and CBC take whole blocks only; CFB and OFB end on any length.
bool block_mode(std::uint32_t algorithm) {
  const std::uint32_t mode = algorithm & 0x0FU;
  return mode == 0x01 || mode == 0x02;
}

std::size_t whole(std::size_t n, std::uint32_t block) {
  return n / block * block;
}

// What encrypting n more bytes in the Final gives.
std::size_t padded(const key_path& path, std::size_t n) {
  if (!pads(path)) return n;
  return whole(n, path.block) + path.block;
}

// What an Update passes on of held + input bytes: whole blocks, less the last one when a
// decryption with padding must keep it for its Final.
std::size_t ready(const key_path& path, std::size_t total, bool encrypting) {
  const std::size_t blocks = whole(total, path.block);
  if (encrypting || !pads(path)) return blocks;
  return blocks >= path.block ? blocks - path.block : 0;
}

void end_operation(const key_path& path, operation next) {
  path.key->current = next;
  path.key->buffer.release();
  if (device::device_base* device = device_of(path))
    device->release_bulk_channel(path.key->bulk_ticket);
  path.key->bulk_ticket = 0;
}

// Whether the token's bulk channel is this key's: it exists, and the key's Init armed it last.
bool bulk_usable(const key_path& path, const device::device_base* device, bool forbid_bulk) {
  return !forbid_bulk && device != nullptr &&
         path.connection->max_transfer > path.connection->max_command_data &&
         path.key->bulk_ticket != 0 && device->bulk_owner() == path.key->bulk_ticket;
}

result bulk_failed() {
  frame::last_status_word = frame::SW_SEND_FAILED;
  return result::fail(failure::failed);
}

// The bytes a pass sends, in order: those the key held, then the caller's. A piece is taken from
// where it lies; only one that spans both is assembled (in wiped storage).
struct pass_input {
  std::span<const std::uint8_t> held;
  std::span<const std::uint8_t> data;

  std::span<const std::uint8_t> piece(std::size_t at, std::size_t n,
                                      memory::wiped_bytes& scratch) const {
    if (at >= held.size()) return data.subspan(at - held.size(), n);
    if (at + n <= held.size()) return held.subspan(at, n);
    const std::size_t from_held = held.size() - at;
    memory::assign_bytes(scratch, held.data() + at, from_held);
    memory::append_bytes(scratch, data.data(), n - from_held);
    return scratch;
  }
};

// Passes the first n bytes of the input (whole blocks) through the token and writes their
// results to out, which has room for n.
result pass_blocks(const key_path& path, const pass_input& input, std::size_t n, bool encrypting,
                   bool forbid_bulk, std::uint8_t* out) {
  if (n == 0) return result::success();
  memory::wiped_bytes scratch;
  // The bulk transfers and the mode switch never prune a device object; the update commands
  // below may, so they do not use this pointer.
  device::device_base* device = device_of(path);
  if (bulk_usable(path, device, forbid_bulk)) {
    const std::uint32_t sectors = std::min(path.connection->max_transfer, k_bulk_limit) / k_sector;
    const auto limit =
        static_cast<std::uint32_t>(whole(static_cast<std::size_t>(sectors) * k_sector, path.block));
    if (limit == 0) return bulk_failed();
    if (device->set_mode(k_cipher_mode_on) != 0) return bulk_failed();
    result outcome = result::success();
    for (std::size_t done = 0; done < n && outcome;) {
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(limit, n - done));
      const auto data = input.piece(done, piece, scratch);
      std::uint32_t moved = 0;
      if (device->sector_io(path.key->algorithm, encrypting ? k_bulk_encrypt : k_bulk_decrypt,
                            data.data(), piece, out + done, &moved) != 0 ||
          moved != piece) {
        outcome = bulk_failed();
      } else {
        done += piece;
      }
    }
    // The mode goes off whatever happened: the outcome is the transfers'.
    static_cast<void>(device->set_mode(k_cipher_mode_off));
    return outcome;
  }
  if (device == nullptr) return bulk_failed();
  const std::size_t limit = whole(device->transfer_block(), path.block);
  if (limit == 0) return result::fail(failure::data_length);
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min(limit, n - done);
    const auto data = input.piece(done, piece, scratch);
    apdu::command_ptr command = encrypting
                                    ? apdu::cipher_commands().encrypt_update(path.address, data)
                                    : apdu::cipher_commands().decrypt_update(path.address, data);
    if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
    const auto answer = command->response_data();
    if (answer.size() != piece) return result::fail(failure::bad_answer);
    std::memcpy(out + done, answer.data(), piece);
    done += piece;
  }
  return result::success();
}

// The key keeps what a pass of n bytes left of its input.
void keep_rest(frame::key_buffer& buffer, const pass_input& input, std::size_t n) {
  const std::size_t from_held = std::min(n, input.held.size());
  buffer.consume(from_held);
  buffer.append(input.data.subspan(n - from_held));
}

// The Final command with every held byte (fewer than two blocks); its answer goes to out, which
// has room for `room` bytes. An answer longer than the result can be is the token's fault.
result send_final(const key_path& path, bool encrypting, std::uint8_t* out, std::size_t room,
                  std::size_t& written) {
  const auto data = path.key->buffer.data();
  const auto answer_max = static_cast<std::uint32_t>(
      std::max<std::size_t>(encrypting ? padded(path, data.size()) : data.size(), path.block));
  apdu::command_ptr command =
      encrypting ? apdu::cipher_commands().encrypt_final(path.address, data, answer_max)
                 : apdu::cipher_commands().decrypt_final(path.address, data, answer_max);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  const auto answer = command->response_data();
  if (answer.size() > room) return result::fail(failure::bad_answer);
  if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
  written = answer.size();
  return result::success();
}

// Where the results of a call go: straight into the caller's buffer, or, when that buffer
// overlaps the caller's input (encryption in place, say), into wiped storage copied over once
// the call succeeded. Either way a failed call leaves no result in the caller's buffer: what
// came back directly is wiped, and an overlapping input stays as it was handed in.
class call_output {
 public:
  call_output(BYTE* out, std::size_t room, std::span<const std::uint8_t> input)
      : out_(out), room_(room) {
    const auto a = reinterpret_cast<std::uintptr_t>(out);
    const auto b = reinterpret_cast<std::uintptr_t>(input.data());
    staged_ = room != 0 && !input.empty() && a < b + input.size() && b < a + room;
    if (staged_) staging_.resize(room);
  }
  call_output(const call_output&) = delete;
  call_output& operator=(const call_output&) = delete;
  // Whether the caller's input must be copied before anything is written.
  bool staged() const { return staged_; }
  std::uint8_t* at(std::size_t offset) { return (staged_ ? staging_.data() : out_) + offset; }
  void deliver(std::size_t n) {
    if (staged_ && n != 0) std::memcpy(out_, staging_.data(), n);
  }
  void discard(std::size_t n) {
    if (!staged_) memory::wipe(out_, std::min(n, room_));
  }

 private:
  BYTE* out_;
  std::size_t room_;
  bool staged_ = false;
  memory::wiped_bytes staging_;
};

std::span<const std::uint8_t> input_of(const BYTE* data, ULONG length) {
  return length == 0 ? std::span<const std::uint8_t>() : std::span(data, length);
}

result init(HANDLE handle, const BLOCKCIPHERPARAM& parameters, bool encrypting) {
  key_path path;
  if (const result found = resolve(handle, path); !found) return found;
  if (encrypting && needs_iv(path.key->algorithm) && parameters.IVLen != path.block)
    return result::fail(failure::invalid_param);
  wire_bytes wire;
  if (cipher_param_to_wire(parameters, wire) != blob_ok)
    return result::fail(failure::invalid_param);
  // A new Init ends whatever the key was doing, on the token and here.
  end_operation(path, operation::none);
  apdu::command_ptr command = encrypting ? apdu::cipher_commands().encrypt_init(path.address, wire)
                                         : apdu::cipher_commands().decrypt_init(path.address, wire);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  path.key->padding_type = parameters.PaddingType;
  path.key->buffer.reset(path.block);
  path.key->current = encrypting ? operation::encrypt : operation::decrypt;
  // The token's bulk channel now serves this key, until another key's Init takes it.
  if (device::device_base* device = device_of(path))
    path.key->bulk_ticket = device->take_bulk_channel();
  return result::success();
}

result update(HANDLE handle, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length,
              bool encrypting) {
  key_path path;
  if (const result found = resolve(handle, path); !found) return found;
  if (out_length == nullptr || (data == nullptr && length != 0))
    return result::fail(failure::invalid_param);
  if (const result ok = in_operation(path, encrypting ? operation::encrypt : operation::decrypt);
      !ok) {
    return ok;
  }
  const std::size_t total = path.key->buffer.held() + length;
  const std::size_t needed = ready(path, total, encrypting);
  if (out == nullptr) {
    *out_length = static_cast<ULONG>(needed);
    return result::success();
  }
  if (*out_length < needed) {
    *out_length = static_cast<ULONG>(needed);
    return result::fail(failure::buffer_too_small);
  }
  const std::span<const std::uint8_t> caller = input_of(data, length);
  call_output output(out, needed, caller);
  pass_input input{path.key->buffer.data(), caller};
  if (output.staged()) {
    path.key->buffer.append(caller);
    input = {path.key->buffer.data(), {}};
  }
  if (const result passed = pass_blocks(path, input, needed, encrypting, false, output.at(0));
      !passed) {
    output.discard(needed);
    end_operation(path, operation::failed);
    return passed;
  }
  keep_rest(path.key->buffer, input, needed);
  output.deliver(needed);
  *out_length = static_cast<ULONG>(needed);
  return result::success();
}

// The length a Final or one-shot with `total` bytes in all may end on; data_length otherwise.
result final_length_fits(const key_path& path, std::size_t total, bool encrypting) {
  const bool whole_blocks = total % path.block == 0;
  if (encrypting) {
    // Without padding ECB and CBC have nothing to fill a last block with.
    return whole_blocks || pads(path) || !block_mode(path.key->algorithm)
               ? result::success()
               : result::fail(failure::invalid_param);
  }
  if (pads(path)) {
    return whole_blocks && total != 0 ? result::success() : result::fail(failure::data_length);
  }
  return whole_blocks || !block_mode(path.key->algorithm) ? result::success()
                                                          : result::fail(failure::data_length);
}

result finish(HANDLE handle, BYTE* out, ULONG* out_length, bool encrypting) {
  key_path path;
  if (const result found = resolve(handle, path); !found) return found;
  if (out_length == nullptr) return result::fail(failure::invalid_param);
  if (const result ok = in_operation(path, encrypting ? operation::encrypt : operation::decrypt);
      !ok) {
    return ok;
  }
  const std::size_t held = path.key->buffer.held();
  // The most the Final can give: checked before anything is sent.
  const std::size_t needed = encrypting ? padded(path, held) : held;
  if (out == nullptr) {
    *out_length = static_cast<ULONG>(needed);
    return result::success();
  }
  if (const result fits = final_length_fits(path, held, encrypting); !fits) return fits;
  if (*out_length < needed) {
    *out_length = static_cast<ULONG>(needed);
    return result::fail(failure::buffer_too_small);
  }
  // Held data is below two blocks after any Update; whatever whole blocks precede the last one
  // go first, so that the Final never carries more than its builder holds.
  const std::size_t two_blocks = std::size_t{2} * path.block;
  const std::size_t before = held > two_blocks ? whole(held, path.block) - path.block : 0;
  const pass_input input{path.key->buffer.data(), {}};
  std::size_t last = 0;
  result sent = pass_blocks(path, input, before, encrypting, false, out);
  if (sent) {
    keep_rest(path.key->buffer, input, before);
    sent = send_final(path, encrypting, out + before, needed - before, last);
  }
  end_operation(path, sent ? operation::none : operation::failed);
  if (!sent) {
    memory::wipe(out, needed);
    return sent;
  }
  *out_length = static_cast<ULONG>(before + last);
  return result::success();
}

result one_shot(const key_path& path, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length,
                bool encrypting, bool forbid_bulk) {
  const std::size_t total = path.key->buffer.held() + length;
  const std::size_t needed = encrypting ? padded(path, total) : total;
  if (out == nullptr) {
    *out_length = static_cast<ULONG>(needed);
    return result::success();
  }
  if (*out_length < needed) {
    *out_length = static_cast<ULONG>(needed);
    return result::fail(failure::buffer_too_small);
  }
  if (const result fits = final_length_fits(path, total, encrypting); !fits) return fits;
  const std::span<const std::uint8_t> caller = input_of(data, length);
  call_output output(out, needed, caller);
  pass_input input{path.key->buffer.data(), caller};
  if (output.staged()) {
    path.key->buffer.append(caller);
    input = {path.key->buffer.data(), {}};
  }
  // Whole blocks through the channel or the update commands, then the rest (fewer than one
  // block, or with padding on decryption the last block) in the Final.
  const std::size_t passed = ready(path, total, encrypting);
  std::size_t last = 0;
  result sent = pass_blocks(path, input, passed, encrypting, forbid_bulk, output.at(0));
  if (sent) {
    keep_rest(path.key->buffer, input, passed);
    sent = send_final(path, encrypting, output.at(passed), needed - passed, last);
  }
  end_operation(path, sent ? operation::none : operation::failed);
  if (!sent) {
    output.discard(needed);
    return sent;
  }
  output.deliver(passed + last);
  *out_length = static_cast<ULONG>(passed + last);
  return result::success();
}

result one_shot(HANDLE handle, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length,
                bool encrypting, bool forbid_bulk) {
  if (!encrypting && out_length != nullptr && out != nullptr && *out_length < length) {
    *out_length = length;
    return result::fail(failure::buffer_too_small);
  }
  key_path path;
  if (const result found = resolve(handle, path); !found) return found;
  if (out_length == nullptr || (data == nullptr && length != 0))
    return result::fail(failure::invalid_param);
  if (const result ok = in_operation(path, encrypting ? operation::encrypt : operation::decrypt);
      !ok) {
    return ok;
  }
  return one_shot(path, data, length, out, out_length, encrypting, forbid_bulk);
}

}  // namespace

result encrypt_init(HANDLE key, const BLOCKCIPHERPARAM& parameters) {
  return init(key, parameters, true);
}

result decrypt_init(HANDLE key, const BLOCKCIPHERPARAM& parameters) {
  return init(key, parameters, false);
}

result encrypt_update(HANDLE key, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length) {
  return update(key, data, length, out, out_length, true);
}

result decrypt_update(HANDLE key, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length) {
  return update(key, data, length, out, out_length, false);
}

result encrypt_final(HANDLE key, BYTE* out, ULONG* out_length) {
  return finish(key, out, out_length, true);
}

result decrypt_final(HANDLE key, BYTE* out, ULONG* out_length) {
  return finish(key, out, out_length, false);
}

result encrypt(HANDLE key, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length) {
  return one_shot(key, data, length, out, out_length, true, false);
}

result decrypt(HANDLE key, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length) {
  return one_shot(key, data, length, out, out_length, false, false);
}

result decrypt_by_commands(HANDLE key, const BYTE* data, ULONG length, BYTE* out,
                           ULONG* out_length) {
  return one_shot(key, data, length, out, out_length, false, true);
}

}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
#include "skf/symmetric.h"

#include <algorithm>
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

struct key_path {
  frame::device_connection* connection = nullptr;
  frame::gm_sc_key* key = nullptr;
  apdu::key_address address;
  device::device_base* device = nullptr;
  std::uint32_t block = 16;
};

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
  out.device = device::connection_device(*path.connection);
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
  if (path.device != nullptr) path.device->release_bulk_channel(path.key->bulk_ticket);
  path.key->bulk_ticket = 0;
}

// Whether the token's bulk channel is this key's: it exists, and the key's Init armed it last.
bool bulk_usable(const key_path& path, bool forbid_bulk) {
  return !forbid_bulk && path.device != nullptr &&
         path.connection->max_transfer > path.connection->max_command_data &&
         path.key->bulk_ticket != 0 && path.device->bulk_owner() == path.key->bulk_ticket;
}

result bulk_failed() {
  frame::last_status_word = frame::SW_SEND_FAILED;
  return result::fail(failure::failed);
}

// Passes the first n held bytes (whole blocks) through the token and appends the answers to
// out. Each piece leaves the buffer only once the token answered it.
result pass_blocks(const key_path& path, std::size_t n, bool encrypting, bool forbid_bulk,
                   memory::wiped_bytes& out) {
  if (n == 0) return result::success();
  frame::key_buffer& buffer = path.key->buffer;
  if (bulk_usable(path, forbid_bulk)) {
    const std::uint32_t sectors = std::min(path.connection->max_transfer, k_bulk_limit) / k_sector;
    const auto limit =
        static_cast<std::uint32_t>(whole(static_cast<std::size_t>(sectors) * k_sector, path.block));
    if (limit == 0) return bulk_failed();
    if (path.device->set_mode(k_cipher_mode_on) != 0) return bulk_failed();
    result outcome = result::success();
    for (std::size_t done = 0; done < n && outcome;) {
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(limit, n - done));
      const std::size_t at = out.size();
      out.resize(at + piece);
      std::uint32_t moved = 0;
      if (path.device->sector_io(path.key->algorithm, encrypting ? k_bulk_encrypt : k_bulk_decrypt,
                                 buffer.data().data(), piece, out.data() + at, &moved) != 0 ||
          moved != piece) {
        out.resize(at);
        outcome = bulk_failed();
      } else {
        buffer.consume(piece);
        done += piece;
      }
    }
    // The mode goes off whatever happened: the outcome is the transfers'.
    static_cast<void>(path.device->set_mode(k_cipher_mode_off));
    return outcome;
  }
  if (path.device == nullptr) return bulk_failed();
  const std::size_t limit = whole(path.device->transfer_block(), path.block);
  if (limit == 0) return result::fail(failure::data_length);
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min(limit, n - done);
    const auto data = buffer.data().first(piece);
    apdu::command_ptr command = encrypting
                                    ? apdu::cipher_commands().encrypt_update(path.address, data)
                                    : apdu::cipher_commands().decrypt_update(path.address, data);
    if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
    const auto answer = command->response_data();
    out.insert(out.end(), answer.begin(), answer.end());
    buffer.consume(piece);
    done += piece;
  }
  return result::success();
}

// The Final command with every held byte (fewer than two blocks), answers appended to out.
result send_final(const key_path& path, bool encrypting, memory::wiped_bytes& out) {
  const auto data = path.key->buffer.data();
  const auto answer_max = static_cast<std::uint32_t>(
      std::max<std::size_t>(encrypting ? padded(path, data.size()) : data.size(), path.block));
  apdu::command_ptr command =
      encrypting ? apdu::cipher_commands().encrypt_final(path.address, data, answer_max)
                 : apdu::cipher_commands().decrypt_final(path.address, data, answer_max);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  const auto answer = command->response_data();
  out.insert(out.end(), answer.begin(), answer.end());
  return result::success();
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
  if (path.device != nullptr) path.key->bulk_ticket = path.device->take_bulk_channel();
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
  path.key->buffer.append(std::span(data, length));
  memory::wiped_bytes result_bytes;
  result_bytes.reserve(needed);
  if (const result passed = pass_blocks(path, needed, encrypting, false, result_bytes); !passed) {
    end_operation(path, operation::failed);
    return passed;
  }
  std::copy(result_bytes.begin(), result_bytes.end(), out);
  *out_length = static_cast<ULONG>(result_bytes.size());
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
  memory::wiped_bytes result_bytes;
  // Held data is below two blocks after any Update; whatever whole blocks precede the last one
  // go first, so that the Final never carries more than its builder holds.
  const std::size_t two_blocks = std::size_t{2} * path.block;
  const std::size_t before = held > two_blocks ? whole(held, path.block) - path.block : 0;
  result sent = pass_blocks(path, before, encrypting, false, result_bytes);
  if (sent) sent = send_final(path, encrypting, result_bytes);
  end_operation(path, sent ? operation::none : operation::failed);
  if (!sent) return sent;
  std::copy(result_bytes.begin(), result_bytes.end(), out);
  *out_length = static_cast<ULONG>(result_bytes.size());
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
  path.key->buffer.append(std::span(data, length));
  memory::wiped_bytes result_bytes;
  result_bytes.reserve(needed);
  // Whole blocks through the channel or the update commands, then the rest (fewer than one
  // block, or with padding on decryption the last block) in the Final.
  result sent =
      pass_blocks(path, ready(path, total, encrypting), encrypting, forbid_bulk, result_bytes);
  if (sent) sent = send_final(path, encrypting, result_bytes);
  end_operation(path, sent ? operation::none : operation::failed);
  if (!sent) return sent;
  std::copy(result_bytes.begin(), result_bytes.end(), out);
  *out_length = static_cast<ULONG>(result_bytes.size());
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

// SPDX-License-Identifier: Apache-2.0
#include "skf/public_key_export.h"

#include <cstring>
#include <span>

#include "apdu/builders.h"
#include "apdu/transmit.h"
#include "crypto/byte_order.h"
#include "frame/output_buffer.h"
#include "skf/blob_formats.h"
#include "skf/container.h"

namespace zq5::skf {
namespace {

using frame::failure;
using frame::result;

// An SM2 answer is the 68-byte public-key wire form; anything longer is an RSA key.
constexpr std::size_t k_ecc_answer_max = 128;

}  // namespace

result export_public_key(HCONTAINER container, BOOL sign, BYTE* blob, ULONG* length) {
  frame::handle_path path;
  if (const result found = resolve_container(container, path); !found) return found;
  if (length == nullptr) return result::fail(failure::invalid_param);
  apdu::command_ptr command =
      apdu::ecc_commands().export_public_key({static_cast<std::uint16_t>(path.application->id),
                                              static_cast<std::uint16_t>(path.container->id)},
                                             sign != FALSE);
  if (const result sent = apdu::run_command(*path.connection, *command); !sent) return sent;
  const std::span<const std::uint8_t> answer = command->response_data();
  if (answer.size() < 4) return result::fail(failure::bad_answer);
  // Built zero-filled, so the unused leading bytes of every number are zero.
  if (answer.size() <= k_ecc_answer_max) {
    ECCPUBLICKEYBLOB key{};
    if (answer.size() != ecc_public_wire_size || crypto::get_be32(answer.data()) != 256 ||
        ecc_public_from_wire(answer, key) != blob_ok) {
      return result::fail(failure::bad_answer);
    }
    return frame::deliver(std::span(reinterpret_cast<const std::uint8_t*>(&key), sizeof(key)), blob,
                          length);
  }
  RSAPUBLICKEYBLOB key{};
  const std::uint32_t bits = crypto::get_be32(answer.data());
  // BitLen, exactly the modulus it announces, the exponent: nothing more, nothing less.
  if (bits == 0 || bits > 8 * sizeof(key.Modulus) || answer.size() != 8 + (bits + 7) / 8 ||
      rsa_public_from_wire(answer, key) != blob_ok) {
    return result::fail(failure::bad_answer);
  }
  return frame::deliver(std::span(reinterpret_cast<const std::uint8_t*>(&key), sizeof(key)), blob,
                        length);
}

}  // namespace zq5::skf

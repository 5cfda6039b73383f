// SPDX-License-Identifier: Apache-2.0
// The form in which the token takes each of its commands: which ISO/IEC 7816-4 cases (short or
// extended), what the Le field must hold, and which part of the exchange carries key material. A
// command in another form is refused with 6700 before it runs, so a host that misreads a command's
// form finds out at once instead of relying on a lenient token.
#pragma once

#include <cstdint>

#include "core/apdu.h"

namespace zq5::vtoken {

// 0x9000 when the command comes in its form (or the token knows no form for it), else 0x6700.
// A link of a chain that more links follow carries data and no Le (case 3); the last link
// carries the command's own form.
std::uint16_t check_command_form(const command_apdu& c);

// Where a command's exchange carries key material (a key in the clear or wrapped, a PIN or a PIN
// block): its command data, its answer data, or neither. By class byte, its chaining bit
// ignored (every link of a chained import is secret), and instruction; the token's unknown
// commands carry none.
struct key_material {
  bool in_data = false;
  bool in_answer = false;
};
key_material key_material_of(std::uint8_t cla, std::uint8_t ins);

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
// The form in which the token takes each of its commands: which ISO/IEC 7816-4 cases, and what
// the Le field must hold. A command in another form is refused with 6700 before it runs, so a
// host that misreads a command's form finds out at once instead of relying on a lenient token.
#pragma once

#include <cstdint>

#include "core/apdu.h"

namespace zq5::vtoken {

// How the Le field of a command in case 2 or 4 is checked.
enum class le_rule : std::uint8_t {
  zero,    // the field is 0: the token answers as long as the result is
  fixed,   // the field holds exactly the form's value
  caller,  // the host picks it (a length it asks for)
};

struct command_form {
  std::uint8_t cla;  // without the chaining bit
  std::uint8_t ins;
  std::uint8_t cases;  // bit n set: case n (1 to 4) is taken, short or extended
  le_rule le;
  std::uint16_t le_value;  // for le_rule::fixed
};

// The form of (CLA without the chaining bit, INS), or nullptr for a command without one.
const command_form* find_command_form(std::uint8_t cla, std::uint8_t ins);

// The ISO case of a parsed command: 1 to 4.
int iso_case(const command_apdu& c);

// The Le field as it was sent (0 where ne stands for 256 or 65536); 0 without one.
std::uint32_t le_field(const command_apdu& c);

// 0x9000 when the command comes in its form (or has none), else 0x6700. A link of a chain
// that more links follow carries data and no Le (case 3); the last link carries the form's.
std::uint16_t check_command_form(const command_apdu& c);

}  // namespace zq5::vtoken

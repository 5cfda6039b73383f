// SPDX-License-Identifier: Apache-2.0
// Names and short meanings of the library's status codes and of the token's status words.
#pragma once

#include <string>

#include "zelvar_q5/skf_types.h"

namespace zq5::cli {

struct status_description {
  std::string name;  // "SAR_INVALIDPARAMERR", "SW_WRONG_LENGTH"
  std::string meaning;
};

// A status code of the library; a code without a name is named by its hex value.
status_description describe_status(ULONG status);
// "SAR_INVALIDPARAMERR (0x0A000006): invalid parameter"
std::string status_text(ULONG status);

// A status word of a token answer (SW1 SW2).
status_description describe_status_word(unsigned sw);
// "SW_INS_NOT_SUPPORTED (6D00): instruction not supported"
std::string status_word_text(unsigned sw);

}  // namespace zq5::cli

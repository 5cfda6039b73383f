// SPDX-License-Identifier: Apache-2.0
// Names of the status codes, for messages.
#pragma once

#include <string>

#include "zelvar_q5/skf_types.h"

namespace zq5::cli {

// "SAR_DEVICE_REMOVED (0x0A000023)"; unknown codes as hex alone.
std::string status_text(ULONG status);
const char* status_name(ULONG status);

}  // namespace zq5::cli

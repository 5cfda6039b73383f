// SPDX-License-Identifier: Apache-2.0
// The token library for the token commands, and their failures in words.
#pragma once

#include <string_view>

#include "global_options.h"
#include "json.h"
#include "skf_library.h"

namespace zq5::cli {

// Loads the library; false, after saying why, when it cannot be used.
bool require_library(const global_options& options);
// The loaded library (after require_library).
const skf_library& skf();

// The exit code for a failed library call: a token that is not there is exit_no_device.
int exit_for(ULONG status);

// "zq5: WHAT failed: SAR_X (0x...): meaning" on stderr (with the lock holder after a time-out)
// and, with --json, the result object with the status name and code. Returns exit_for(status).
int report_failure(const global_options& options, std::string_view what, ULONG status,
                   const json_object& extra = {});

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
// SKF_CloseHandle: digest, session-key and MAC objects by their kind.
#pragma once

#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

ULONG close_handle(HANDLE handle);

}  // namespace zq5::skf

// SPDX-License-Identifier: Apache-2.0
// SKF_CloseHandle: digest, session-key and MAC objects by their kind.
#pragma once

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

frame::result close_handle(HANDLE handle);

}  // namespace zq5::skf

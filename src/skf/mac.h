// SPDX-License-Identifier: Apache-2.0
// MACs computed by the token with a session key: a MAC handle names the key it runs with.
#pragma once

#include <cstdint>

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The length a size query reports, whatever the algorithm.
inline constexpr ULONG k_mac_query_length = 16;

frame::result mac_init(HANDLE key, const BLOCKCIPHERPARAM* parameters, HANDLE* mac);
frame::result mac_update(HANDLE mac, const BYTE* data, ULONG length);
frame::result mac(HANDLE mac, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length);
frame::result mac_final(HANDLE mac, BYTE* out, ULONG* out_length);

}  // namespace zq5::skf

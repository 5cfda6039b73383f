// SPDX-License-Identifier: Apache-2.0
// Session keys coming into being (generated on the token, or set from a plain value), and the
// token's random numbers.
#pragma once

#include <array>
#include <cstdint>

#include "frame/handles.h"
#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The name of the reserved application and container that SKF_SetSymmKey keeps its keys in.
inline constexpr std::array<std::uint8_t, 8> k_reserved_store_name = {0xF0, 0xF1, 0xF2, 0xF3,
                                                                      0xF4, 0xF5, 0xF6, 0xF7};
// Random numbers come in pieces of this many bytes.
inline constexpr std::uint32_t k_random_piece = 1024;

frame::result gen_random(DEVHANDLE device, BYTE* out, ULONG length);
frame::result generate_key(HCONTAINER container, ULONG algorithm, HANDLE* key);
frame::result import_plain_session_key(HCONTAINER container, const BYTE* value, ULONG algorithm,
                                       HANDLE* key);
frame::result set_symm_key(DEVHANDLE device, const BYTE* value, ULONG algorithm, HANDLE* key);

}  // namespace zq5::skf

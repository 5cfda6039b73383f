// SPDX-License-Identifier: Apache-2.0
// Digests computed on the token: one session per device at a time, a message in one command
// below the transfer block and in pieces of it from there on, and for SM3 with a signer's key
// the SM2 signature digest SM3(Z || M), Z computed on the host's behalf for firmware below 1.82.
#pragma once

#include <cstdint>

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The longest ID of the SM2 identity digest: the Z input of 194 bytes plus the ID fits the
// 1024 bytes of one command.
inline constexpr std::uint32_t k_max_sm2_id = 830;

// The hash length of a code as sent to the token: SM3 and SHA-256 32, SHA-1 20, 0x81 16; the
// other vendor codes are the token's own and have no length the host knows (0).
std::uint32_t digest_length(std::uint32_t code);

frame::result digest_init(DEVHANDLE device, ULONG alg, const ECCPUBLICKEYBLOB* public_key,
                          const BYTE* id, ULONG id_length, HANDLE* digest);
frame::result digest(HANDLE digest, const BYTE* data, ULONG length, BYTE* hash, ULONG* hash_length);
frame::result digest_update(HANDLE digest, const BYTE* data, ULONG length);
frame::result digest_final(HANDLE digest, BYTE* hash, ULONG* hash_length);

}  // namespace zq5::skf

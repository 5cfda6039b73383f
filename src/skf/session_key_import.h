// SPDX-License-Identifier: Apache-2.0
// Session keys that arrive wrapped for a container's exchange key pair: unwrapped on the token
// and added to the container's keys.
#pragma once

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The largest wrapped key sent as it is (an RSA container's), and the largest SM2 ciphertext.
inline constexpr ULONG k_wrapped_key_max = 1024;

// "ImportSessionKey" with the caller's P1: for an SM2 container the wrapped data is an
// ECCCIPHERBLOB of `length` bytes at least, for any other the wrapped bytes as they are.
frame::result import_session_key_ex(HCONTAINER container, BYTE p1, ULONG algorithm,
                                    const BYTE* wrapped, ULONG length, HANDLE* key);
// By the container's type: RSA and a 16-byte SM2 ciphertext through the token's unwrap, any
// other SM2 ciphertext decrypted with the exchange key and set as a plain key.
frame::result import_session_key(HCONTAINER container, ULONG algorithm, const BYTE* wrapped,
                                 ULONG length, HANDLE* key);

}  // namespace zq5::skf

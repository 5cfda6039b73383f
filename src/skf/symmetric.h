// SPDX-License-Identifier: Apache-2.0
// Symmetric encryption and decryption with a session key on the token: Init, Update, Final and
// the one-shot functions, over the bulk channel or the cipher commands.
//
// What a caller can rely on: a refused call (an argument, a short output buffer, a length the
// mode cannot take) sends nothing and leaves the operation as it was. A call that fails once it
// has sent data (a refused command or bulk transfer) ends the operation: the held bytes are
// wiped, and every Update or Final up to the next Init gives SAR_NOTINITIALIZEERR, so no result
// is ever returned with a piece missing.
#pragma once

#include <cstdint>

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

frame::result encrypt_init(HANDLE key, const BLOCKCIPHERPARAM& parameters);
frame::result decrypt_init(HANDLE key, const BLOCKCIPHERPARAM& parameters);
frame::result encrypt_update(HANDLE key, const BYTE* data, ULONG length, BYTE* out,
                             ULONG* out_length);
frame::result decrypt_update(HANDLE key, const BYTE* data, ULONG length, BYTE* out,
                             ULONG* out_length);
frame::result encrypt_final(HANDLE key, BYTE* out, ULONG* out_length);
frame::result decrypt_final(HANDLE key, BYTE* out, ULONG* out_length);
frame::result encrypt(HANDLE key, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length);
frame::result decrypt(HANDLE key, const BYTE* data, ULONG length, BYTE* out, ULONG* out_length);
// One-shot decryption by the cipher commands even where a bulk channel exists.
frame::result decrypt_by_commands(HANDLE key, const BYTE* data, ULONG length, BYTE* out,
                                  ULONG* out_length);

}  // namespace zq5::skf

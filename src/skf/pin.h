// SPDX-License-Identifier: Apache-2.0
// PINs of an application: verify, change, unblock, their tries, the remote unblock, the end of
// the verified state, and the commands whose PIN data the caller prepared.
//
// A wrong PIN (63Cx) stores x in the remaining-tries output, when one is given, and gives
// SAR_PIN_INCORRECT, or SAR_PIN_LOCKED when no try is left; the output is written in no other
// case. PIN texts longer than 16 characters are refused before anything is sent.
#pragma once

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

frame::result verify_pin(HAPPLICATION application, ULONG type, const char* pin, ULONG* retries);
frame::result change_pin(HAPPLICATION application, ULONG type, const char* old_pin,
                         const char* new_pin, ULONG* retries);
frame::result get_pin_info(HAPPLICATION application, ULONG type, ULONG* max_retries,
                           ULONG* remaining_retries, BOOL* default_pin);
frame::result unblock_pin(HAPPLICATION application, const char* admin_pin, const char* new_user_pin,
                          ULONG* retries);
frame::result gen_remote_unblock_request(HAPPLICATION application, BYTE* random, ULONG length);
frame::result remote_unblock_pin(HAPPLICATION application, const BYTE* data, ULONG length,
                                 ULONG* retries);
frame::result clear_secure_state(HAPPLICATION application);
frame::result verify_pin_ms(HAPPLICATION application, ULONG type, const BYTE* data, ULONG length,
                            ULONG* retries);
// The second block is at most 16 bytes: a longer one is refused, not cut.
frame::result change_pin_ms(HAPPLICATION application, ULONG type, const BYTE* first,
                            ULONG first_length, const BYTE* second, ULONG second_length,
                            ULONG* retries);
frame::result unblock_pin_ms(HAPPLICATION application, const BYTE* block, ULONG length,
                             const char* new_user_pin, ULONG* retries);

}  // namespace zq5::skf

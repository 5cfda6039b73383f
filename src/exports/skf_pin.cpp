// SPDX-License-Identifier: Apache-2.0
// Exports of PINs and access control within an application.
#include "frame/call_frame.h"
#include "skf/pin.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// Passes PIN checks, changes and unblocking for an application to the skf workers, one worker per
// export, each under the call mutex. PINs come either as strings or, in the exports ending in MS,
// as byte buffers with explicit lengths. The retry counter is handed on as a pointer and is not
// touched here, so it keeps the caller's value when the mutex cannot be taken.
ULONG ZQ5_API SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                            ULONG* pulRetryCount) {
  return framed_call(
      [&] { return skf::verify_pin(hApplication, ulPINType, szPIN, pulRetryCount); });
}

ULONG ZQ5_API SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                            LPSTR szNewPin, ULONG* pulRetryCount) {
  return framed_call(
      [&] { return skf::change_pin(hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount); });
}

ULONG ZQ5_API SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                             ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  return framed_call([&] {
    return skf::get_pin_info(hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount,
                             pbDefaultPin);
  });
}

// Takes no PIN type: the roles are fixed by position, the administrator's PIN first and the new
// user PIN second. Both are LPSTR, so a swap would still compile.
ULONG ZQ5_API SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                             ULONG* pulRetryCount) {
  return framed_call(
      [&] { return skf::unblock_pin(hApplication, szAdminPIN, szNewUserPIN, pulRetryCount); });
}

// The call mutex is released between this request and the SKF_RemoteUnblockPIN that answers it, so
// other calls on the device may run in between.
ULONG ZQ5_API SKF_GenRemoteUnblockRequest(HAPPLICATION hApplication, BYTE* pRandom, ULONG ulLen) {
  return framed_call([&] { return skf::gen_remote_unblock_request(hApplication, pRandom, ulLen); });
}

ULONG ZQ5_API SKF_RemoteUnblockPIN(HAPPLICATION hApplication, BYTE* pbUnblockData, ULONG ulDataLen,
                                   ULONG* pulRetryCount) {
  return framed_call([&] {
    return skf::remote_unblock_pin(hApplication, pbUnblockData, ulDataLen, pulRetryCount);
  });
}

ULONG ZQ5_API SKF_ClearSecureState(HAPPLICATION hApplication) {
  return framed_call([&] { return skf::clear_secure_state(hApplication); });
}

ULONG ZQ5_API SKF_VerifyPinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbData,
                              ULONG ulDataLen, ULONG* pulRetryCount) {
  return framed_call([&] {
    return skf::verify_pin_ms(hApplication, ulPINType, pbData, ulDataLen, pulRetryCount);
  });
}

// Each buffer travels with its own length, and the two pairs have the same types, so their order
// must match the worker's.
ULONG ZQ5_API SKF_ChangePinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbFirst,
                              ULONG ulFirstLen, BYTE* pbSecond, ULONG ulSecondLen,
                              ULONG* pulRetryCount) {
  return framed_call([&] {
    return skf::change_pin_ms(hApplication, ulPINType, pbFirst, ulFirstLen, pbSecond, ulSecondLen,
                              pulRetryCount);
  });
}

// Mixes both forms: pbData has an explicit length, while the new PIN is a string.
ULONG ZQ5_API SKF_UnblockPinMS(HAPPLICATION hApplication, BYTE* pbData, ULONG ulDataLen,
                               LPSTR szNewUserPIN, ULONG* pulRetryCount) {
  return framed_call([&] {
    return skf::unblock_pin_ms(hApplication, pbData, ulDataLen, szNewUserPIN, pulRetryCount);
  });
}

}  // extern "C"

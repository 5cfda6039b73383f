// SPDX-License-Identifier: Apache-2.0
#include "frame/result.h"

#include "frame/status.h"

namespace zq5::frame {

ULONG to_status(const result& outcome) {
  switch (outcome.why()) {
    case failure::none:
      return SAR_OK;
    case failure::invalid_param:
      return SAR_INVALIDPARAMERR;
    case failure::invalid_handle:
      return SAR_INVALIDHANDLEERR;
    case failure::buffer_too_small:
      return SAR_BUFFER_TOO_SMALL;
    case failure::device_removed:
      return SAR_DEVICE_REMOVED;
    case failure::token: {
      const ULONG mapped = map_status_word(outcome.detail());
      return mapped == SAR_OK ? static_cast<ULONG>(SAR_FAIL) : mapped;
    }
    case failure::tries_left:
      return outcome.detail() == 0 ? static_cast<ULONG>(SAR_PIN_LOCKED) : outcome.detail();
    case failure::wrong_pin:
      return outcome.detail() == 0 ? static_cast<ULONG>(SAR_PIN_LOCKED)
                                   : static_cast<ULONG>(SAR_PIN_INCORRECT);
    case failure::name_length:
      return SAR_NAMELENERR;
    case failure::data_length:
      return SAR_INDATALENERR;
    case failure::modulus_length:
      return SAR_MODULUSLENERR;
    case failure::out_of_memory:
      return SAR_MEMORYERR;
    case failure::lock_timed_out:
      return SAR_TIMEOUTERR;
    case failure::lock_unusable:
    case failure::not_initialized:
      return SAR_NOTINITIALIZEERR;
    case failure::cancelled:
      return SAR_NOT_EVENTERR;
    case failure::digest_busy:
      return SAR_HASHOBJERR;
    case failure::bad_answer:
    case failure::not_held:
    case failure::failed:
      break;
  }
  return SAR_FAIL;
}

}  // namespace zq5::frame

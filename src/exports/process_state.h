// SPDX-License-Identifier: Apache-2.0
// Owner of every process-wide value of the library. They are made at load in this order and
// destroyed at unload in the reverse one:
//
//   value                                   where                        load-time state
//   call mutex                              frame::call_mutex()          made, named after the
//                                                                        initial device filter
//   handle registry, next device id         frame::registry()            empty, 0x1000
//   device filter, OEM label filter         frame::device_filter, ...    "q5,vid_5a51&,", "*"
//   last status word                        frame::last_status_word      0x9000
//   command builders (stateless)            apdu::*_commands()           -
//   device manager and its discoverers      device::manager()            no device objects
//   device instance counter                 device_base                  counts on, never reset
//   device events: notification source,     skf/device_events.cpp        none (made by the
//   devices known, undelivered events, a                                 first wait), no cancel
//   cancel kept for the next wait                                        kept
//   token locks held by calls in progress   frame/token_turn.cpp         none (a call's end
//                                                                        releases its own)
//
// Per-token values (transfer block, pause before an answer, maximum bulk transfer) belong to the
// device objects, not to the process. Nothing is discovered at load.
#pragma once

namespace zq5::process_state {

// Makes every value in the order above; running it again changes nothing.
void load();
// The device manager first (closing every channel), then every device connection; the mutex is
// released last, when its own object goes.
void unload();
// Every value back to its load-time state (tests).
void reset();

}  // namespace zq5::process_state

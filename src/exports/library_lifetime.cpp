// SPDX-License-Identifier: Apache-2.0
// The process-wide objects are made at load in a fixed order, so that unload destroys them in
// the reverse one: the device manager (closing every channel) first, the mutex last.
#include "apdu/builders.h"
#include "device/device_manager.h"
#include "frame/handles.h"
#include "frame/mutex.h"

namespace zq5::exports {
namespace {

struct load_order {
  load_order() {
    frame::call_mutex();
    frame::registry();
    apdu::device_commands();
    apdu::vendor_commands();
    apdu::cipher_commands();
    device::manager();
  }
};

const load_order at_load;

}  // namespace
}  // namespace zq5::exports

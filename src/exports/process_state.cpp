// SPDX-License-Identifier: Apache-2.0
#include "exports/process_state.h"

#include "apdu/builders.h"
#include "device/device_manager.h"
#include "frame/filters.h"
#include "frame/handles.h"
#include "frame/mutex.h"
#include "frame/status.h"
#include "skf/device_events.h"

namespace zq5::process_state {
namespace {

// Made at load: its constructor completes after every value it makes, so the values outlive it
// and its destructor can tear them down in order.
struct lifetime {
  lifetime() { load(); }
  ~lifetime() { unload(); }
  lifetime(const lifetime&) = delete;
  lifetime& operator=(const lifetime&) = delete;
};

const lifetime at_load;

}  // namespace

void load() {
  // Made here, before any thread can make a call, so that no two first calls race to make it.
  frame::call_mutex().record().create(frame::device_filter);
  frame::registry();
  apdu::device_commands();
  apdu::vendor_commands();
  apdu::cipher_commands();
  device::manager();
  skf::reset_device_events();  // makes the event state, so that it outlives unload
}

void unload() {
  skf::reset_device_events();
  device::manager().destroy_all();
  frame::registry().clear();
}

void reset() {
  skf::reset_device_events();
  frame::registry().clear();
  device::manager().destroy_all();
  frame::reset_filters();
  frame::last_status_word = frame::SW_SUCCESS;
}

}  // namespace zq5::process_state

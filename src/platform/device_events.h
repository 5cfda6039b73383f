// SPDX-License-Identifier: Apache-2.0
// Device-change notifications: a waiter learns that a CD-ROM-class device may have arrived or
// left, from the kernel's device events (a real token's SCSI generic node) and from the virtual
// token directory (a token's socket appearing or going). A notification only wakes the waiter;
// what is present is decided by the next discovery.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zq5::platform {

enum class device_change { arrival, removal };

struct device_notification {
  device_change change = device_change::arrival;
  // The interface text of the device (as cdrom_interface has it); empty when it cannot be
  // told (a device that left, or a burst of changes the kernel did not itemise).
  std::string interface_text;
};

enum class events_wait {
  notified,   // notifications were appended
  cancelled,  // cancel() was called
  timed_out,
  failed,  // a watch broke; problem() says why
};

class device_events {
 public:
  virtual ~device_events() = default;
  // Blocks at most timeout_ms (negative: without bound) for notifications or a cancellation,
  // and appends the notifications that arrived.
  virtual events_wait wait(int timeout_ms, std::vector<device_notification>& out) = 0;
  // Ends the current wait, or the next one if none is blocked. Any thread, at any time.
  virtual void cancel() = 0;
  // Forgets a cancellation that no wait took.
  virtual void clear_cancel() = 0;
  virtual std::string problem() const = 0;
};

// Watches the kernel's device events (unless the real devices are not scanned) and the virtual
// token directory (or, while it does not exist, its parent for its creation). nullptr, and the
// reason in problem, when a watch cannot be set up.
std::unique_ptr<device_events> open_device_events(std::string& problem);

}  // namespace zq5::platform

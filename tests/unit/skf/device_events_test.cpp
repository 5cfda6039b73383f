// SPDX-License-Identifier: Apache-2.0
// SKF_WaitForDevEvent against in-process tokens, for what the system tests cannot see.
#include "skf/device_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "frame/call_frame.h"
#include "frame/handles.h"
#include "inproc_tokens.h"
#include "skf/connection.h"

namespace zq5::skf {
namespace {

// One wait, cancelled from another thread as soon as it blocks.
ULONG wait_cancelled() {
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    while (!returned) {
      cancel_wait_for_dev_event();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char names[64];
  ULONG length = sizeof names;
  ULONG kind = 0;
  const ULONG status =
      frame::unframed_call([&] { return wait_for_dev_event(names, &length, &kind); });
  returned = true;
  canceller.join();
  return status;
}

class skf_device_events : public ::testing::Test {
 protected:
  test::inproc_tokens tokens;
};

// A caller sizes the array of EXF_GetDeviceCount by a count; a token that arrives and is found
// by a waiter's refresh before the second call must not make that call write past the array.
TEST_F(skf_device_events, a_waiters_refresh_does_not_change_the_count_a_caller_sized_by) {
  tokens.add("Q5EVC1");
  ASSERT_EQ(get_device_count(nullptr), 1U);
  tokens.add("Q5EVC2");
  ASSERT_EQ(wait_cancelled(), static_cast<ULONG>(SAR_NOT_EVENTERR));
  std::vector<DEVHANDLE> handles(2, nullptr);
  EXPECT_EQ(get_device_count(handles.data()), 1U);
  EXPECT_EQ(handles[1], nullptr);
}

// Nothing to watch: the wait fails at once instead of waiting for nothing or looping.
TEST_F(skf_device_events, notifications_that_cannot_be_set_up_fail_the_wait) {
  ::setenv("ZQ5_VTOKEN_DIR", "/nonexistent-zq5-parent/tokens", 1);
  char names[64];
  ULONG length = sizeof names;
  ULONG kind = 0;
  EXPECT_EQ(frame::to_status(wait_for_dev_event(names, &length, &kind)),
            static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(frame::to_status(wait_for_dev_event(names, &length, &kind)),
            static_cast<ULONG>(SAR_FAIL));
}

}  // namespace
}  // namespace zq5::skf

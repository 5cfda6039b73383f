// SPDX-License-Identifier: Apache-2.0
// SKF_WaitForDevEvent against in-process tokens, for what the system tests cannot see.
#include "skf/device_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/call_frame.h"
#include "frame/handles.h"
#include "inproc_tokens.h"
#include "skf/connection.h"

namespace zq5::skf {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Cancels a wait that is still going after that long, so that a wait the cancel did not reach
// ends the test instead of hanging it.
class watchdog {
 public:
  explicit watchdog(milliseconds limit)
      : thread_([this, limit] {
          std::unique_lock hold(guard_);
          if (!done_changed_.wait_for(hold, limit, [this] { return done_; })) {
            cancel_wait_for_dev_event();
          }
        }) {}
  ~watchdog() {
    {
      const std::lock_guard hold(guard_);
      done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::mutex guard_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

constexpr milliseconds k_watchdog{3000};
// A cancel made before the wait ends it at once: well within the pause after a wake-up.
constexpr milliseconds k_prompt{300};

ULONG wait_once() {
  char names[64];
  ULONG length = sizeof names;
  ULONG kind = 0;
  return frame::unframed_call([&] { return wait_for_dev_event(names, &length, &kind); });
}

struct timed_wait {
  ULONG status = 0;
  milliseconds took{};
};

// One wait, from its call to its return.
timed_wait wait_timed() {
  const watchdog guard(k_watchdog);
  const auto start = steady::now();
  const ULONG status = wait_once();
  return {status, std::chrono::duration_cast<milliseconds>(steady::now() - start)};
}

// One wait that another thread cancels that long after the call.
timed_wait wait_cancelled_after(milliseconds delay) {
  const auto start = steady::now();
  std::thread canceller([delay] {
    std::this_thread::sleep_for(delay);
    cancel_wait_for_dev_event();
  });
  const ULONG status = wait_once();
  const auto took = std::chrono::duration_cast<milliseconds>(steady::now() - start);
  canceller.join();
  return {status, took};
}

// One wait, ended by a cancel made before it: the first wait still takes in the tokens present.
ULONG wait_cancelled() {
  cancel_wait_for_dev_event();
  return wait_timed().status;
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

// A cancel with no wait pending (none yet in this process, or the last one already ended) is
// kept for the next wait, which it ends at once; cancels made together end that one wait, and
// the wait after it blocks as usual.
TEST_F(skf_device_events, a_cancel_with_no_wait_pending_ends_the_next_wait_only) {
  struct kept_cancel_case {
    const char* name;
    bool earlier_wait;  // a wait of this process was cancelled (from a thread) before
    int cancels;
  };
  const kept_cancel_case cases[] = {
      {"before the first wait", false, 1},
      {"after a cancelled wait", true, 1},
      {"three before the first wait", false, 3},
      {"three after a cancelled wait", true, 3},
  };
  for (const kept_cancel_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_library_state();
    if (c.earlier_wait) {
      const timed_wait earlier = wait_cancelled_after(milliseconds(100));
      ASSERT_EQ(earlier.status, static_cast<ULONG>(SAR_NOT_EVENTERR));
    }
    for (int i = 0; i < c.cancels; ++i) cancel_wait_for_dev_event();
    const timed_wait kept = wait_timed();
    EXPECT_EQ(kept.status, static_cast<ULONG>(SAR_NOT_EVENTERR));
    EXPECT_LT(kept.took, k_prompt);
    // The cancel was used up: the next wait lasts until the next cancel.
    const timed_wait next = wait_cancelled_after(milliseconds(300));
    EXPECT_EQ(next.status, static_cast<ULONG>(SAR_NOT_EVENTERR));
    EXPECT_GE(next.took, milliseconds(300));
  }
}

// A program's shutdown: it cancels, then joins a waiter thread that may not have begun its wait
// yet, or be taking in the tokens present, or be blocked already. The cancel ends that wait
// wherever it lands.
TEST_F(skf_device_events, a_cancel_at_shutdown_ends_the_waiter_however_far_it_got) {
  tokens.add("Q5EVJ1");
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Every other round is a process's first wait, which takes in the tokens first.
    if (round % 2 == 0) test::reset_library_state();
    ULONG status = 0;
    std::thread waiter([&status] { status = wait_once(); });
    std::this_thread::sleep_for(std::chrono::microseconds(round / 2 * 100));
    const watchdog guard(k_watchdog);
    const auto cancelled = steady::now();
    cancel_wait_for_dev_event();
    waiter.join();
    const auto took = std::chrono::duration_cast<milliseconds>(steady::now() - cancelled);
    EXPECT_EQ(status, static_cast<ULONG>(SAR_NOT_EVENTERR));
    EXPECT_LT(took, k_prompt);
  }
}

}  // namespace
}  // namespace zq5::skf

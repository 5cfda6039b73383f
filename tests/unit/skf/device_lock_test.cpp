// SPDX-License-Identifier: Apache-2.0
// SKF_LockDev and SKF_UnlockDev against in-process tokens. A forked child stands for another
// process: it takes the token's machine-wide lock by name, which is all another process's
// SKF_LockDev does once it has found the token.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/device_access.h"
#include "device/device_lock.h"
#include "frame/call_frame.h"
#include "frame/handles.h"
#include "frame/result.h"
#include "inproc_tokens.h"
#include "platform/named_mutex.h"
#include "skf/connection.h"
#include "skf/device_lock.h"

namespace zq5::skf {
namespace {

constexpr ULONG ok = SAR_OK;

// What another process gets when it tries the lock of that token name for 50 ms: 0 it took
// (and released) it, 1 it timed out, anything else a failure.
int other_process_tries(const std::string& token_name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto mutex = platform::open_named_mutex(device::device_lock_name(token_name));
    const platform::lock_outcome taken = mutex->lock(50);
    if (taken == platform::lock_outcome::acquired) _exit(0);
    _exit(taken == platform::lock_outcome::timed_out ? 1 : 2);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

ULONG lock(DEVHANDLE h, ULONG timeout = 0) {
  return frame::unframed_call([&] { return lock_dev(h, timeout); });
}
ULONG unlock(DEVHANDLE h) {
  return frame::unframed_call([&] { return unlock_dev(h); });
}
ULONG connect(const char* name, DEVHANDLE* h) {
  return frame::framed_call([&] { return connect_dev(name, h); });
}
ULONG disconnect(DEVHANDLE h) {
  return frame::framed_call([&] { return disconnect_dev(h); });
}

class skf_device_lock : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens.add("Q5LOCK");
    ASSERT_EQ(connect("Q5LOCK", &handle), ok);
  }
  test::inproc_tokens tokens;
  DEVHANDLE handle = nullptr;
};

TEST_F(skf_device_lock, holds_are_recursive_and_keep_other_processes_out_until_the_last) {
  ASSERT_EQ(other_process_tries("Q5LOCK"), 0);
  ASSERT_EQ(lock(handle), ok);
  ASSERT_EQ(lock(handle, 100), ok);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 1);
  ASSERT_EQ(unlock(handle), ok);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 1);
  ASSERT_EQ(unlock(handle), ok);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 0);
  EXPECT_EQ(unlock(handle), static_cast<ULONG>(SAR_FAIL));
}

// The other process holds it: a bounded wait fails with the time-out code, and nothing is held
// afterwards (a later release has nothing to release).
TEST_F(skf_device_lock, a_wait_that_expires_is_a_time_out_and_holds_nothing) {
  int told[2];
  int done[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto mutex = platform::open_named_mutex(device::device_lock_name("Q5LOCK"));
    if (mutex->lock(5000) != platform::lock_outcome::acquired) _exit(2);
    char c = 'h';
    if (::write(told[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(told[0], &c, 1), 1);
  EXPECT_EQ(lock(handle, 100), static_cast<ULONG>(SAR_TIMEOUTERR));
  EXPECT_EQ(unlock(handle), static_cast<ULONG>(SAR_FAIL));
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(lock(handle, 5000), ok);
  EXPECT_EQ(unlock(handle), ok);
}

TEST_F(skf_device_lock, an_unknown_handle_is_an_error_for_both) {
  const DEVHANDLE unknown = frame::to_handle(0x7777);
  EXPECT_EQ(lock(unknown), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(unlock(unknown), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(lock(nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

// A thread that holds nothing cannot release another thread's hold, nor push the count below
// what that thread took.
TEST_F(skf_device_lock, a_release_by_a_thread_that_holds_nothing_changes_nothing) {
  ASSERT_EQ(lock(handle), ok);
  ULONG stranger = ok;
  std::thread([&] { stranger = unlock(handle); }).join();
  EXPECT_EQ(stranger, static_cast<ULONG>(SAR_FAIL));
  EXPECT_EQ(other_process_tries("Q5LOCK"), 1);
  EXPECT_EQ(unlock(handle), ok);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 0);
}

// Another thread of this process is kept out as another process is.
TEST_F(skf_device_lock, another_thread_waits_for_the_holder) {
  ASSERT_EQ(lock(handle), ok);
  ULONG other = ok;
  std::thread([&] { other = lock(handle, 50); }).join();
  EXPECT_EQ(other, static_cast<ULONG>(SAR_TIMEOUTERR));
  ASSERT_EQ(unlock(handle), ok);
  std::thread([&] {
    other = lock(handle, 50);
    if (other == ok) other = unlock(handle);
  }).join();
  EXPECT_EQ(other, ok);
}

TEST_F(skf_device_lock, a_disconnect_releases_what_the_thread_held_through_the_handle) {
  ASSERT_EQ(lock(handle), ok);
  ASSERT_EQ(lock(handle), ok);
  ASSERT_EQ(disconnect(handle), ok);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 0);
  EXPECT_EQ(lock(handle), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

// A token that left: no new hold, but the holder can still release what it took.
TEST_F(skf_device_lock, a_token_that_left_grants_no_hold_and_its_holder_can_still_release) {
  ASSERT_EQ(lock(handle), ok);
  tokens.unplug("Q5LOCK");
  ASSERT_EQ(frame::framed_call([] {
              device::count_devices(frame::device_filter);
              return frame::result::success();
            }),
            ok);
  EXPECT_EQ(lock(handle), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  EXPECT_EQ(unlock(handle), ok);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 0);
}

// A handle counted before enumeration names the token after its path; once enumeration has
// named it after its serial number, a new hold takes the lock of that name, which every other
// process uses.
TEST_F(skf_device_lock, a_renamed_token_is_locked_under_its_new_name) {
  device::device_base* device = device::find_by_name("Q5LOCK");
  ASSERT_NE(device, nullptr);
  const std::string old_name = device::default_device_name(device->path());
  device::set_device_name(device, old_name);
  ASSERT_EQ(lock(handle), ok);
  EXPECT_EQ(other_process_tries(old_name), 1);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 0);
  // Renamed while held: the hold stays where it was taken rather than vanish.
  device::set_device_name(device, "Q5LOCK");
  EXPECT_EQ(other_process_tries(old_name), 1);
  ASSERT_EQ(unlock(handle), ok);
  ASSERT_EQ(lock(handle), ok);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 1);
  EXPECT_EQ(other_process_tries(old_name), 0);
  EXPECT_EQ(unlock(handle), ok);
}

// Eight threads lock and unlock while another connects and disconnects handles of the same
// token: every outcome is one of the documented ones, every hold taken can be released, and
// nothing is left held (under the sanitizers, this is also the check for use after free).
TEST_F(skf_device_lock, lock_and_unlock_race_with_disconnects) {
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> held{0};
  std::atomic<std::uint32_t> shared_id{frame::device_id_of(handle)};
  std::thread churn([&] {
    for (int i = 0; i < 200; ++i) {
      DEVHANDLE h = nullptr;
      if (connect("Q5LOCK", &h) != ok) {
        ++unexpected;
        continue;
      }
      const std::uint32_t old = shared_id.exchange(frame::device_id_of(h));
      if (disconnect(frame::to_handle(old)) != ok) ++unexpected;
    }
    stop = true;
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        const DEVHANDLE h = frame::to_handle(shared_id.load());
        const ULONG locked = lock(h, 20);
        if (locked == ok) {
          ++held;
          // Released through its handle even when another thread disconnected it meanwhile.
          if (unlock(h) != ok) ++unexpected;
        } else if (locked != static_cast<ULONG>(SAR_INVALIDPARAMERR) &&
                   locked != static_cast<ULONG>(SAR_TIMEOUTERR)) {
          ++unexpected;
        }
      }
    });
  }
  churn.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(other_process_tries("Q5LOCK"), 0);
  EXPECT_EQ(disconnect(frame::to_handle(shared_id.load())), ok);
}

}  // namespace
}  // namespace zq5::skf

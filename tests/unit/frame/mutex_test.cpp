// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

#include "frame/mutex.h"

namespace zq5::frame {
namespace {

// The prefix counts only at the very start of the name, and the cut applies after it is added: 7 +
// 400 characters become 255.
TEST(frame_mutex, os_name_adds_the_global_prefix_once_and_is_cut_at_255) {
  EXPECT_EQ(os_mutex_name("q5,vid_5a51&,"), "Global\\q5,vid_5a51&,");
  EXPECT_EQ(os_mutex_name("Global\\q5"), "Global\\q5");
  EXPECT_EQ(os_mutex_name("x-Global\\q5"), "x-Global\\q5");
  EXPECT_EQ(os_mutex_name(std::string(400, 'a')).size(), 255U);
}

TEST(frame_mutex, recursive_for_its_thread_and_exclusive_between_threads) {
  zv_mutex mutex;
  // The process id keeps test runs at the same time from waiting on each other's mutex.
  const std::string name = "zq5-test-frame-" + std::to_string(::getpid());
  std::atomic<bool> other_inside{false};
  std::thread other;
  {
    zv_auto_mutex outer(mutex, name);
    ASSERT_TRUE(outer.holds());
    {
      zv_auto_mutex inner(mutex, name);  // a worker calling another export
      EXPECT_TRUE(inner.holds());
      EXPECT_EQ(mutex.record().hold_count(), 2);
    }
    // Blocks in the constructor until outer is gone, so joining inside this scope would deadlock.
    other = std::thread([&] {
      zv_auto_mutex hold(mutex, name);
      other_inside = true;
    });
    // Gives the other thread time to get in wrongly; the count is back to 1 because inner has been
    // released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(other_inside.load());
    EXPECT_EQ(mutex.record().hold_count(), 1);
  }
  // Releasing the outer hold lets the other thread in.
  other.join();
  EXPECT_TRUE(other_inside.load());
}

}  // namespace
}  // namespace zq5::frame

// SPDX-License-Identifier: Apache-2.0
// SKF_WaitForDevEvent and SKF_CancelWaitForDevEvent with zq5-vtoken processes coming and going.
// Every wait here is bounded: a watchdog cancels it once its deadline has passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

using steady = std::chrono::steady_clock;

constexpr int k_event_ms = 20000;

struct dev_event {
  ULONG status = 0;
  ULONG kind = 0;
  ULONG length = 0;
  std::vector<std::string> names;
};

// One wait, with room for that many bytes of names. A cancel is kept for the next wait, so the
// watchdog cancels once.
dev_event wait_event(int timeout_ms, ULONG room = 1024) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!done) {
      if (steady::now() >= deadline) {
        SKF_CancelWaitForDevEvent();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<char> buffer(room + 1, '\x7f');
  dev_event out;
  out.length = room;
  out.status = SKF_WaitForDevEvent(buffer.data(), &out.length, &out.kind);
  done = true;
  watchdog.join();
  if (out.status == SAR_OK) {
    for (std::size_t at = 0; at < out.length && buffer[at] != '\0';) {
      const std::string name(&buffer[at]);
      out.names.push_back(name);
      at += name.size() + 1;
    }
  }
  return out;
}

// Whether this process has waited before: the library then knows the tokens of earlier tests
// (CTest runs every test in a process of its own; a run of the whole program does not).
bool waited_before = false;

// Longer than the settling pause after a notification: a wait cancelled after this long had
// nothing left to report.
constexpr int k_quiet_ms = 800;

// The tokens present now become the known ones: the first wait takes them in before it blocks,
// and a cancellation then ends it. Events of earlier tests of this process are drained first.
void prime() {
  waited_before = true;
  for (int i = 0; i < 50; ++i) {
    const dev_event e = wait_event(k_quiet_ms);
    if (e.status == SAR_NOT_EVENTERR) return;
    ASSERT_EQ(e.status, static_cast<ULONG>(SAR_OK));
  }
  FAIL() << "events kept coming";
}

// Events until every name expected arrived with that kind; nothing else may come.
void expect_names(ULONG kind, std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> seen;
  while (seen.size() < expected.size()) {
    const dev_event e = wait_event(k_event_ms);
    ASSERT_EQ(e.status, static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(e.kind, kind);
    seen.insert(seen.end(), e.names.begin(), e.names.end());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
}

class system_device_events : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(system_device_events, a_plug_and_an_unplug_are_reported_in_order) {
  ASSERT_NO_FATAL_FAILURE(prime());
  auto token = std::make_unique<vtoken_process>(dir, "Q5EVA");
  ASSERT_TRUE(token->ready());
  const dev_event arrived = wait_event(k_event_ms);
  ASSERT_EQ(arrived.status, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(arrived.kind, 1U);
  EXPECT_EQ(arrived.names, std::vector<std::string>{"Q5EVA"});
  EXPECT_EQ(arrived.length, 7U);  // "Q5EVA", its zero byte and the final one
  token.reset();
  const dev_event left = wait_event(k_event_ms);
  ASSERT_EQ(left.status, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(left.kind, 2U);
  EXPECT_EQ(left.names, std::vector<std::string>{"Q5EVA"});
}

TEST_F(system_device_events, a_token_present_at_the_first_wait_is_not_reported) {
  if (waited_before) GTEST_SKIP() << "needs a process that has not waited yet";
  vtoken_process present(dir, "Q5EVOLD");
  ASSERT_TRUE(present.ready());
  waited_before = true;
  ASSERT_EQ(wait_event(k_quiet_ms).status, static_cast<ULONG>(SAR_NOT_EVENTERR));
  vtoken_process fresh(dir, "Q5EVNEW");
  ASSERT_TRUE(fresh.ready());
  const dev_event e = wait_event(k_event_ms);
  ASSERT_EQ(e.status, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(e.kind, 1U);
  EXPECT_EQ(e.names, std::vector<std::string>{"Q5EVNEW"});
}

TEST_F(system_device_events, an_event_that_did_not_fit_is_delivered_by_the_next_wait) {
  ASSERT_NO_FATAL_FAILURE(prime());
  vtoken_process token(dir, "Q5EVSMALL");
  ASSERT_TRUE(token.ready());
  const dev_event short_room = wait_event(k_event_ms, 10);
  EXPECT_EQ(short_room.status, static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(short_room.length, 11U);
  const dev_event again = wait_event(k_event_ms, 11);
  ASSERT_EQ(again.status, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(again.kind, 1U);
  EXPECT_EQ(again.names, std::vector<std::string>{"Q5EVSMALL"});
}

TEST_F(system_device_events, a_cancel_from_another_thread_ends_the_wait) {
  ASSERT_NO_FATAL_FAILURE(prime());
  std::atomic<bool> returned{false};
  steady::time_point cancelled_at{};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = steady::now();
    SKF_CancelWaitForDevEvent();
  });
  char names[64];
  ULONG length = sizeof names;
  ULONG kind = 0;
  const ULONG status = SKF_WaitForDevEvent(names, &length, &kind);
  const auto took = steady::now() - cancelled_at;
  returned = true;
  canceller.join();
  EXPECT_EQ(status, static_cast<ULONG>(SAR_NOT_EVENTERR));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("wait returned %lld ms after the cancel\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 10000);
}

// A cancel made with no wait pending ends the next wait at once; cancels made together end only
// that one: a token plugged afterwards is reported by the wait after it.
TEST_F(system_device_events, a_cancel_without_a_pending_wait_ends_the_next_one_only) {
  ASSERT_NO_FATAL_FAILURE(prime());
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), static_cast<ULONG>(SAR_OK));
  const auto start = steady::now();
  const dev_event kept = wait_event(k_event_ms);
  const auto took = steady::now() - start;
  EXPECT_EQ(kept.status, static_cast<ULONG>(SAR_NOT_EVENTERR));
  EXPECT_LT(took, std::chrono::milliseconds(300));
  vtoken_process token(dir, "Q5EVLATE");
  ASSERT_TRUE(token.ready());
  const dev_event e = wait_event(k_event_ms);
  ASSERT_EQ(e.status, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(e.names, std::vector<std::string>{"Q5EVLATE"});
}

// A program that cancels at shutdown, before its waiter thread made the process's first wait,
// joins that thread at once.
TEST_F(system_device_events, a_cancel_before_the_first_wait_of_the_process_ends_it) {
  if (waited_before) GTEST_SKIP() << "needs a process that has not waited yet";
  waited_before = true;
  vtoken_process present(dir, "Q5EVSHUT");
  ASSERT_TRUE(present.ready());
  std::atomic<bool> joined{false};
  std::thread watchdog([&] {
    const auto deadline = steady::now() + std::chrono::milliseconds(k_event_ms);
    while (!joined && steady::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!joined) SKF_CancelWaitForDevEvent();
  });
  const auto start = steady::now();
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), static_cast<ULONG>(SAR_OK));
  ULONG status = 0;
  std::thread waiter([&status] {
    char names[64];
    ULONG length = sizeof names;
    ULONG kind = 0;
    status = SKF_WaitForDevEvent(names, &length, &kind);
  });
  waiter.join();
  const auto took = steady::now() - start;
  joined = true;
  watchdog.join();
  EXPECT_EQ(status, static_cast<ULONG>(SAR_NOT_EVENTERR));
  EXPECT_LT(took, std::chrono::milliseconds(300));
  // That wait took in the token present: a new one is the only one reported.
  vtoken_process fresh(dir, "Q5EVSHUT2");
  ASSERT_TRUE(fresh.ready());
  const dev_event e = wait_event(k_event_ms);
  ASSERT_EQ(e.status, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(e.names, std::vector<std::string>{"Q5EVSHUT2"});
}

TEST_F(system_device_events, four_tokens_coming_and_going_together_are_all_reported) {
  ASSERT_NO_FATAL_FAILURE(prime());
  const std::vector<std::string> serials = {"Q5EV4A", "Q5EV4B", "Q5EV4C", "Q5EV4D"};
  std::vector<std::unique_ptr<vtoken_process>> tokens;
  for (const auto& serial : serials) {
    tokens.push_back(std::make_unique<vtoken_process>(dir, serial));
    ASSERT_TRUE(tokens.back()->ready());
  }
  ASSERT_NO_FATAL_FAILURE(expect_names(1, serials));
  for (auto& token : tokens) ::kill(token->pid(), SIGTERM);
  tokens.clear();
  ASSERT_NO_FATAL_FAILURE(expect_names(2, serials));
}

// zq5-vtoken's own plugging: out after 300 ms, in again 300 ms later.
TEST_F(system_device_events, a_token_that_unplugs_and_replugs_itself_is_seen_leaving_and_back) {
  ASSERT_NO_FATAL_FAILURE(prime());
  vtoken_process token(dir, "Q5EVPLUG", {"--unplug-after", "300", "--replug-after", "300"});
  ASSERT_TRUE(token.ready());
  for (const ULONG kind : {1U, 2U, 1U}) {
    const dev_event e = wait_event(k_event_ms);
    ASSERT_EQ(e.status, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.names, std::vector<std::string>{"Q5EVPLUG"});
  }
}

TEST_F(system_device_events, null_length_or_event_pointers_are_refused) {
  char names[16];
  ULONG length = sizeof names;
  ULONG kind = 0;
  EXPECT_EQ(SKF_WaitForDevEvent(names, nullptr, &kind), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_WaitForDevEvent(names, &length, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

}  // namespace
}  // namespace zq5::test

// SPDX-License-Identifier: Apache-2.0
// zq5 lock, zq5 devauth's hold from challenge to answer, and zq5 watch.
#include <gtest/gtest.h>

#include <string>

#include "child_output.h"
#include "cli_process.h"
#include "platform/named_mutex.h"
#include "vtoken_process.h"

namespace zq5::test {
namespace {

class system_cli_lock : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Rounds of each process; the two loops still overlap all the way through in a sanitized build,
// whose every zq5 start costs a tenth of a second or more.
#ifdef ZQ5_SANITIZED_BUILD
constexpr int k_devauth_rounds = 60;
#else
constexpr int k_devauth_rounds = 200;
#endif

// Each devauth takes a challenge and answers it in two calls; a challenge of the other process
// in between would make the token count a wrong cryptogram (exit 4).
TEST_F(system_cli_lock, two_processes_authenticating_in_loops_never_collide) {
  vtoken_process token(dir, "Q5CLK-AUTH");
  ASSERT_TRUE(token.ready());
  const std::string loop = "i=0; while [ $i -lt " + std::to_string(k_devauth_rounds) +
                           " ]; do $ZQ5 -q devauth || exit $?; i=$((i+1)); done";
  const cli_result both = run_shell("(" + loop + ") & a=$!; (" + loop +
                                        ") & b=$!; wait $a; ra=$?; wait $b; rb=$?; "
                                        "echo \"$ra $rb\"",
                                    {"ZQ5_DEVAUTH_KEY=1234567812345678"});
  EXPECT_EQ(both.out, "0 0\n") << both.err;
}

TEST_F(system_cli_lock, lock_holds_the_token_while_its_command_runs) {
  vtoken_process token(dir, "Q5CLK-HOLD");
  ASSERT_TRUE(token.ready());
  // Inside: another holder is kept out (already its connection waits for the hold, for its
  // lock time-out); a zq5 command of the held token itself is not; the command's exit status
  // comes back.
  const cli_result held = run_shell(
      "$ZQ5 -d Q5CLK-HOLD lock -- sh -c '"
      "env -u ZQ5_HELD_TOKEN ZQ5_LOCK_TIMEOUT_MS=200 $ZQ5 -q -d Q5CLK-HOLD lock --wait 200 -- "
      "true; echo \"other $?\"; "
      "$ZQ5 -q -d Q5CLK-HOLD devauth; echo \"devauth $?\"; exit 7'; echo \"lock $?\"",
      {"ZQ5_DEVAUTH_KEY=1234567812345678"});
  EXPECT_EQ(held.out, "other 1\ndevauth 0\nlock 7\n") << held.err;
  EXPECT_NE(held.err.find("SAR_TIMEOUTERR"), std::string::npos) << held.err;
  // Released once the command ended.
  const cli_result after = run_shell("$ZQ5 -d Q5CLK-HOLD lock --wait 200 -- true");
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

// While zq5 lock holds a token, the command it runs shares the hold: its calls on the token run
// at once. A program outside waits (and gives up after its time-out), also when it names a
// descriptor of the token's lock file that it opened itself: only the holder's own open file
// carries the hold.
TEST_F(system_cli_lock, lock_keeps_the_calls_of_other_programs_out_but_not_the_commands) {
  vtoken_process token(dir, "Q5CLK-OWN");
  ASSERT_TRUE(token.ready());
  const std::string lock_file = platform::lock_file_path("Global\\zq5-token\\Q5CLK-OWN");
  const cli_result held = run_shell(
      "$ZQ5 -d Q5CLK-OWN lock -- sh -c '"
      "$ZQ5 -q -d Q5CLK-OWN info > /dev/null; echo \"inside $?\"; "
      "env -u ZQ5_HELD_TOKEN ZQ5_LOCK_TIMEOUT_MS=300 $ZQ5 -q -d Q5CLK-OWN info > /dev/null; "
      "echo \"outside $?\"; exec 9< \"$LOCK_FILE\"; "
      "ZQ5_HELD_TOKEN=9 ZQ5_LOCK_TIMEOUT_MS=300 $ZQ5 -q -d Q5CLK-OWN info > /dev/null; "
      "echo \"forged $?\"'",
      {"LOCK_FILE=" + lock_file});
  EXPECT_EQ(held.out, "inside 0\noutside 1\nforged 1\n") << held.err;
  EXPECT_NE(held.err.find("SAR_TIMEOUTERR"), std::string::npos) << held.err;
}

TEST_F(system_cli_lock, lock_refuses_a_missing_command_and_reports_one_that_cannot_run) {
  vtoken_process token(dir, "Q5CLK-ARGS");
  ASSERT_TRUE(token.ready());
  EXPECT_EQ(run_shell("$ZQ5 -d Q5CLK-ARGS lock").exit_code, 2);
  const cli_result missing = run_shell("$ZQ5 -d Q5CLK-ARGS lock -- /no/such/program");
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("cannot run /no/such/program"), std::string::npos) << missing.err;
}

// One JSON line per token arriving or leaving; the token present at the start is not one.
TEST_F(system_cli_lock, watch_prints_arrivals_and_removals_as_they_happen) {
  vtoken_process present(dir, "Q5CLK-OLD");
  ASSERT_TRUE(present.ready());
  const cli_result watched = run_shell(
      "$ZQ5 -v --json watch --count 2 > \"$D/out\" 2> \"$D/err\" & w=$!; "
      "until grep -q watching \"$D/err\"; do sleep 0.05; done; "
      "$VTOKEN --dir \"$D\" --serial Q5CLK-NEW > /dev/null & v=$!; "
      "until [ \"$(wc -l < \"$D/out\")\" -ge 1 ]; do sleep 0.05; done; "
      "kill $v; wait $w; echo \"watch $?\"; cat \"$D/out\"",
      {"D=" + dir});
  EXPECT_EQ(watched.out,
            "watch 0\n"
            "{\"ok\":true,\"status\":\"SAR_OK\",\"event\":\"arrived\",\"serial\":\"Q5CLK-NEW\"}\n"
            "{\"ok\":true,\"status\":\"SAR_OK\",\"event\":\"left\",\"serial\":\"Q5CLK-NEW\"}\n")
      << watched.err;
}

TEST_F(system_cli_lock, watch_ends_cleanly_when_interrupted) {
  const cli_result interrupted = run_shell(
      "$ZQ5 -v watch 2> \"$D/err\" & w=$!; "
      "until grep -q watching \"$D/err\"; do sleep 0.05; done; kill -INT $w; wait $w; "
      "echo \"watch $?\"",
      {"D=" + dir});
  EXPECT_EQ(interrupted.out, "watch 0\n") << interrupted.err;
}

}  // namespace
}  // namespace zq5::test

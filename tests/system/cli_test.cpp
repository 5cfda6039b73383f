// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_output.h"
#include "forked_child.h"
#include "platform/named_mutex.h"
#include "vtoken_process.h"

namespace zq5::test {
namespace {

shell_result zq5(const std::string& args, const std::string& env = "") {
  return run_shell_combined(env + " " ZQ5_CLI_BINARY " " + args);
}

class system_cli : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(system_cli, lists_reads_labels_and_authenticates) {
  vtoken_process token(dir, "Q5CLI-1");
  ASSERT_TRUE(token.ready());
  auto listed = zq5("--json list");
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("\"serial\":\"Q5CLI-1\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"state\":\"present\""), std::string::npos) << listed.out;
  // Output that cannot be written (stdout on a full disk) fails the command.
  EXPECT_EQ(zq5("--json list >/dev/full").exit_code, 5);

  EXPECT_EQ(zq5("label 'from the cli'").exit_code, 0);
  auto info = zq5("--json info -d Q5CLI-1");
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_NE(info.out.find("\"label\":\"from the cli\""), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"max_buffer_bytes\":2016"), std::string::npos) << info.out;

  auto good = zq5("devauth", "ZQ5_DEVAUTH_KEY=1234567812345678");
  EXPECT_EQ(good.exit_code, 0) << good.out;
  EXPECT_EQ(good.out.find("1234567812345678"), std::string::npos);  // the key is never shown
  auto bad = zq5("--json devauth", "ZQ5_DEVAUTH_KEY=00000000000000000000000000000000");
  EXPECT_EQ(bad.exit_code, 4) << bad.out;
  EXPECT_NE(bad.out.find("\"tries_left\":9"), std::string::npos) << bad.out;

  auto raw = zq5("transmit 80500000000008");
  EXPECT_EQ(raw.exit_code, 0);
  EXPECT_NE(raw.out.find("SW_OK (9000): success"), std::string::npos) << raw.out;
}

TEST_F(system_cli, exit_codes_tell_failures_apart) {
  EXPECT_EQ(zq5("info").exit_code, 3);  // no token
  EXPECT_EQ(zq5("list").exit_code, 3);
  EXPECT_EQ(zq5("--json list").exit_code, 3);
  EXPECT_EQ(zq5("info -d NOSUCH").exit_code, 3);
  EXPECT_EQ(zq5("no-such-command").exit_code, 2);
  EXPECT_EQ(zq5("label " + std::string(40, 'x')).exit_code, 2);
  EXPECT_EQ(zq5("devauth", "ZQ5_DEVAUTH_KEY=short").exit_code, 2);
  vtoken_process token(dir, "Q5CLI-2");
  ASSERT_TRUE(token.ready());
  EXPECT_EQ(zq5("transmit zz").exit_code, 2);
  auto refused = zq5("transmit 80EE0000");  // an instruction the token does not know
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("(6D00)"), std::string::npos) << refused.out;
}

// A caller kept out of the token lock past its time-out is told so, and by whom.
TEST_F(system_cli, a_busy_lock_is_reported_with_its_holder) {
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  forked_child holder([&] {
    auto mutex = platform::open_named_mutex("Global\\q5,vid_5a51&,");
    if (mutex->lock(60000) != platform::lock_outcome::acquired) _exit(2);
    if (write(held[1], "h\n", 2) != 2) _exit(3);
    pause();
  });
  ASSERT_TRUE(holder.started());
  close(held[1]);  // the holder's end only: a holder that fails ends the output
  line_reader said(held[0]);
  std::string line;
  ASSERT_TRUE(said.next(line, std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  ASSERT_EQ(line, "h");
  auto listed = zq5("list", "ZQ5_LOCK_TIMEOUT_MS=200");
  EXPECT_EQ(listed.exit_code, 1) << listed.out;
  EXPECT_NE(listed.out.find("SAR_TIMEOUTERR (0x0A00000F): timed out"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("pid " + std::to_string(holder.pid())), std::string::npos)
      << listed.out;
}

// Texts from a token go out as they are when they are UTF-8, as one replacement character per
// byte that is not, and control bytes never reach a terminal or a JSON reader raw.
TEST_F(system_cli, texts_keep_their_characters_in_json_and_on_the_terminal) {
  vtoken_process token(dir, "Q5CLI-3");
  ASSERT_TRUE(token.ready());
  // Two-, three- and four-byte sequences.
  const std::string label =
      "\xc3\xbc"
      "ber \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x94\x91";
  ASSERT_EQ(zq5("label '" + label + "'").exit_code, 0);
  auto listed = zq5("--json list");
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("\"label\":\"" + label + "\""), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("\\u00c3"), std::string::npos) << listed.out;
  ASSERT_EQ(zq5("label 'a\xff\xc3z'").exit_code, 0);
  listed = zq5("--json list");
  EXPECT_NE(listed.out.find("\"label\":\"a\\ufffd\\ufffdz\""), std::string::npos) << listed.out;
  // A control byte (BEL) that the tool would refuse, set by a raw command to the token.
  ASSERT_EQ(zq5("transmit 80020000000003610762").exit_code, 0);
  const auto shown = zq5("info");
  EXPECT_NE(shown.out.find("Label              a\\x07b\n"), std::string::npos) << shown.out;
  EXPECT_NE(zq5("--json info").out.find("\"label\":\"a\\u0007b\""), std::string::npos);
}

// Names that a token holds with ESC, CR, LF and CSI (C1) in them are shown escaped by every
// listing and description, and in messages; JSON carries them exactly, escaped as JSON does.
TEST_F(system_cli, names_never_reach_the_terminal_raw) {
  vtoken_process token(dir, "Q5CLI-4");
  ASSERT_TRUE(token.ready());
  const std::string name =
      "A\x1b[2J\rB\nC\xc2\x9b"
      "1m";
  const std::string shown =
      "A\\x1b[2J\\x0dB\\x0aC\\xc2\\x9b"
      "1m";
  const std::string json =
      "\"A\\u001b[2J\\u000dB\\nC\\u009b"
      "1m\"";
  const std::string q = "'" + name + "'";
  const std::string pins = "ZQ5_ADMIN_PIN=admin-pin ZQ5_USER_PIN=user-pin ZQ5_PIN=user-pin";
  ASSERT_EQ(zq5("app create " + q, pins).exit_code, 0);
  ASSERT_EQ(zq5("container create " + q + " " + q, pins).exit_code, 0);
  ASSERT_EQ(zq5("file create " + q + " " + q + " --size 4 --login user", pins).exit_code, 0);
  struct case_t {
    std::string args;
    int exit_code;
    std::string text;  // a line of the output, escaped
    std::string json;  // the name in the JSON result
  } cases[] = {
      {"app list", 0, shown + "\n", json},
      {"app info " + q, 0, "application: " + shown + "\n", json},
      {"container list " + q, 0, shown + "\n", json},
      {"container info " + q + " " + q, 0, "container: " + shown + "\n", json},
      {"file list " + q, 0, shown + "\n", json},
      {"file info " + q + " " + q, 0, "file: " + shown + "\n", json},
      // A message quotes the names (given on the command line here): escaped as well, a line
      // feed starting a line of the message; in JSON its quotes are escaped too.
      {"file info " + q + " '" + name + "x'", 1,
       "the file \"A\\x1b[2J\\x0dB\nzq5: C\\xc2\\x9b1mx\" of \"A\\x1b[2J\\x0dB\nzq5: C",
       "\\" + json.substr(0, json.size() - 1) + "\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = zq5(c.args, pins);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    for (const char raw : {'\x1b', '\r', '\x9b'}) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    }
    const auto j = zq5("--json " + c.args, pins);
    EXPECT_EQ(j.exit_code, c.exit_code) << j.out;
    EXPECT_NE(j.out.find(c.json), std::string::npos) << j.out;
    EXPECT_EQ(j.out.find('\x1b'), std::string::npos) << j.out;
  }
}

}  // namespace
}  // namespace zq5::test

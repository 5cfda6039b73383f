// SPDX-License-Identifier: Apache-2.0
// The conventions of zq5 (docs/cli.md), one row per way the tool used to fight its user: a
// command line, the exit code it must give, and patterns its stdout and stderr must match.
// Rows run against virtual token processes and against FAT images made with mtools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli_process.h"
#include "vtoken_process.h"

namespace zq5::test {
namespace {

// In the tables below, exit code 2 goes with a command line that is turned down, 1 with a token or
// volume that refuses the work, 3 with a token that is not there and 5 with a missing image. The
// patterns are C++ literals, so a backslash meant for the regex or the shell is written twice.
struct row {
  const char* what;     // the behaviour the row holds the tool to
  const char* command;  // a shell command line: $ZQ5, $VTOKEN and $DIR are set
  // The status of the whole shell line, so where a row joins commands with a semicolon it is that
  // of the last one.
  int exit_code;
  const char* out;  // ECMAScript pattern searched in stdout; "" checks nothing
  const char* err;  // the same for stderr
};

// Runs the rows in order, each in its own shell but all on the same directory and tokens, so a
// change made by one row is there for the next. The checks are EXPECTs: a failing row is reported
// and the rest still run.
void check_rows(const std::vector<row>& rows, const std::string& dir) {
  for (const auto& r : rows) {
    const cli_result got = run_shell(r.command, {"DIR=" + dir});
    // Built before the checks so that any of the three can print the full picture: the behaviour,
    // the command, the exit code and both streams.
    const std::string shown = std::string(r.what) + "\n  $ " + r.command + "\n  exit " +
                              std::to_string(got.exit_code) + "\n  stdout: " + got.out +
                              "\n  stderr: " + got.err;
    EXPECT_EQ(got.exit_code, r.exit_code) << shown;
    if (*r.out != '\0') {
      // A search, not a full match: a pattern without anchors, such as "did you mean 'info'", may
      // fit anywhere in the output. Rows that want a silent stream ask for it with "^$".
      EXPECT_TRUE(std::regex_search(got.out, std::regex(r.out))) << shown;
    }
    if (*r.err != '\0') {
      EXPECT_TRUE(std::regex_search(got.err, std::regex(r.err))) << shown;
    }
  }
}

class cli_conventions : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  // The test body's vtoken_process objects are destroyed before this runs, so the directory
  // outlives them.
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(cli_conventions, the_command_line) {
  // No token process is started for these rows. In the label row, printf repeats its format for
  // each of the 20 numbers from seq, and %.0s swallows the number without printing it. What
  // remains is a two-byte UTF-8 character 20 times, 40 bytes, which is over the limit of 31
  // although 20 characters would not be. The label in the last row has 32 digits, one byte too
  // many.
  check_rows(
      {
          {"an unknown command is named", "$ZQ5 frobnicate", 2, "",
           "^zq5: unknown command 'frobnicate' \\(one of: list, info,"},
          {"an unknown command with no near match lists the commands", "$ZQ5 lsit", 2, "",
           "^zq5: unknown command 'lsit'"},
          {"a mistyped command gets the nearest one", "$ZQ5 inof", 2, "", "did you mean 'info'\\?"},
          {"--version answers", "$ZQ5 --version", 0, "^zq5 [0-9]+\\.[0-9]+\\.[0-9]+\\n$", "^$"},
          {"an unknown option is named, with the nearest one", "$ZQ5 info --jsn", 2, "",
           "^zq5: unknown option '--jsn'; did you mean '--json'\\?"},
          {"parser messages carry the prefix", "$ZQ5 label", 2, "^$",
           "^zq5: label: .*required\\nzq5: see 'zq5 label --help'\\n$"},
          {"a global option after an unknown word still names the word",
           "$ZQ5 fat --imgae x.img ls", 2, "",
           "^zq5: unknown option '--imgae'; did you mean "
           "'--image'\\?"},
          {"the label limit is stated in the unit it is checked in",
           "$ZQ5 label \"$(printf '\\303\\251%.0s' $(seq 20))\"", 2, "",
           "^zq5: a label holds at most 31 bytes; this one has 40 bytes \\(20 characters"},
          {"the virtual token states the library's label limit", "$VTOKEN --help", 0,
           "--label[^\\n]*1 to 31 bytes", ""},
          // The state directory cannot be made: a token that took the label exits there
          // instead of serving.
          {"the virtual token refuses a label the library could not read back whole",
           "$VTOKEN --dir \"$DIR\" --state /proc/none/state --label "
           "12345678901234567890123456789012",
           2, "", "1 to 31 bytes; this one has 32"},
      },
      dir);
}

TEST_F(cli_conventions, one_token) {
  vtoken_process token(dir, "Q5V0002");
  ASSERT_TRUE(token.ready());
  // The two refused transmits differ only in the first byte: with 80 the class is known and the
  // instruction EE is not (6D00), with 00 the class itself fails (6E00). The key piped from echo
  // ends in a newline, which must not spoil it. The row without a key needs ZQ5_DEVAUTH_KEY unset
  // and no terminal to ask on. The rows that set the label come last, and no row here reads it
  // back.
  check_rows(
      {
          {"--json after the command", "$ZQ5 info --json", 0,
           "^\\{\"ok\":true,\"status\":\"SAR_OK\",\"serial\":\"Q5V0002\"", "^$"},
          {"-d before the command", "$ZQ5 -d Q5V0002 info", 0, "Serial number +Q5V0002", "^$"},
          {"a serial matches in any case", "$ZQ5 info -d q5v0002", 0, "Serial number +Q5V0002", ""},
          {"an unknown serial is no token", "$ZQ5 info -d NOPE", 3, "^$",
           "^zq5: no token NOPE \\(present: Q5V0002\\)\\n$"},
          {"a refused command fails, its status word in words", "$ZQ5 transmit 80EE0000", 1,
           "^SW_INS_NOT_SUPPORTED \\(6D00\\): instruction not supported\\n$",
           "^zq5: Q5V0002 refused the command: SW_INS_NOT_SUPPORTED \\(6D00\\)"},
          {"a class the token does not know", "$ZQ5 transmit 00EE0000", 1,
           "SW_CLA_NOT_SUPPORTED \\(6E00\\): class not supported", "refused the command"},
          {"transmit --json has a result", "$ZQ5 --json transmit 80500000000008", 0,
           "^\\{\"ok\":true,\"status\":\"SW_OK\",\"serial\":\"Q5V0002\",\"sw\":\"9000\"", "^$"},
          {"capabilities by name, sizes with units", "$ZQ5 info", 0,
           "Symmetric +SM4 \\(ECB, CBC, CFB, OFB, MAC\\)\\n(.*\\n)*Hash +SM3, SHA-1, SHA-256\\n"
           "(.*\\n)*Total space +262144 bytes \\(256 KiB\\)",
           ""},
          {"one JSON style: compact, ok and status", "$ZQ5 --json list", 0,
           "^\\{\"ok\":true,\"status\":\"SAR_OK\",\"tokens\":\\[\\{\"serial\":\"Q5V0002\"", "^$"},
          {"a label the library would refuse is refused before anything is sent",
           "$ZQ5 label \"$(printf 'a\\tb')\"", 2, "",
           "^zq5: a label cannot hold control characters"},
          {"a key from a file descriptor", "echo 1234567812345678 | $ZQ5 devauth --key-fd 0", 0,
           "^authenticated to Q5V0002\\n$", "^$"},
          {"a key on the command line draws a warning", "$ZQ5 devauth --key 1234567812345678", 0,
           "^authenticated to Q5V0002\\n$",
           "^zq5: warning: a device authentication key on the "
           "command line can be read by every user"},
          {"no key and no terminal: told how to give one", "$ZQ5 devauth", 2, "",
           "^zq5: no device authentication key given and no terminal to ask on: use "
           "\\$ZQ5_DEVAUTH_KEY"},
          {"a success line for a change", "$ZQ5 label 'from the table'", 0,
           "^label of Q5V0002 set to \"from the table\"\\n$", "^$"},
          {"-q keeps success lines back", "$ZQ5 -q label quiet", 0, "^$", "^$"},
      },
      dir);
}

TEST_F(cli_conventions, several_tokens) {
  vtoken_process first(dir, "Q5V0002");
  vtoken_process second(dir, "Q5V0003");
  // Both must be up before the first row, since the messages count the tokens present; with only
  // one, label would have no reason to refuse.
  ASSERT_TRUE(first.ready() && second.ready());
  // The patterns accept Q5V000[23] in either place, so the rows do not depend on the order in
  // which tokens are found. Reading may pick a token and say which; changing one needs -d as soon
  // as there are two. The last row names its token in lower case and expects the serial back in
  // upper case.
  check_rows(
      {
          {"a read-only command names the token it used", "$ZQ5 info", 0,
           "Serial number +Q5V000[23]",
           "^zq5: 2 tokens present; using Q5V000[23] \\(name another with -d SERIAL\\)\\n$"},
          {"a command that changes a token refuses and lists them", "$ZQ5 label x", 2, "^$",
           "^zq5: 2 tokens present: Q5V000[23], Q5V000[23]; name the one to change with -d"},
          {"-d picks one", "$ZQ5 label x -d q5v0003", 0, "^label of Q5V0003 set to \"x\"", "^$"},
      },
      dir);
}

class cli_fat_conventions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/sbin/mkfs.fat", "/usr/bin/mmd", "/usr/bin/mcopy"}) {
      // GTEST_SKIP returns from SetUp, not just from the loop, and the test body then does not
      // run. TearDown still does, with dir empty.
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    // mkdtemp overwrites the six X's in place, so this must be a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/zq5-cli-fat-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // base.img: FAT12 of 1 MiB with ::/d/f; full.img: the same; nonfat.img: 64 KiB of text.
    const auto made = run_shell(
        "cd \"$DIR\" && /sbin/mkfs.fat -C -F 12 base.img 1024 >/dev/null && "
        "export MTOOLS_SKIP_CHECK=1 && mmd -i base.img ::/d && echo payload >f && "
        "mcopy -i base.img f ::/d/f && head -c 2000000 /dev/zero >big.bin && "
        "yes 'not a volume' | head -c 65536 >nonfat.img",
        {"DIR=" + dir});
    // The steps are chained with &&, so one that fails ends the chain and stops the test here,
    // before rows could fail for want of their files. The rows rely on two sizes: f is "payload"
    // and a newline, 8 bytes, and big.bin with 2000000 bytes cannot fit a volume of 1048576.
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  void TearDown() override {
    // With an error_code, a file that cannot be removed does not throw out of TearDown.
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
};

// Each row works on its own copy of base.img, so rows are independent of each other.
TEST_F(cli_fat_conventions, fat) {
  // Rows that change a volume copy it to an image with a number of their own; a new one should
  // take the next free number. Rows that only read use base.img itself, so none may write to it.
  // The row for format without --force uses a semicolon so that mdir runs after the refusal: its 0
  // shows that ::/d is still there, while stderr must carry the tool's message. $DIR stands
  // unquoted in these commands, which works because the mkdtemp name has no spaces.
  check_rows(
      {
          {"a full volume names the destination",
           "cp $DIR/base.img $DIR/1.img && $ZQ5 fat -i $DIR/1.img cp $DIR/big.bin ::/big.bin", 1,
           "^$", "^zq5: no space left on the volume: ::/big.bin"},
          {"a non-empty directory is not empty",
           "cp $DIR/base.img $DIR/2.img && $ZQ5 fat -i $DIR/2.img rm ::/d", 1, "^$",
           "^zq5: ::/d: directory not empty"},
          {"rm -r removes a tree",
           "cp $DIR/base.img $DIR/3.img && $ZQ5 fat -i $DIR/3.img rm -r ::/d", 0,
           "^removed ::/d\\n$", "^$"},
          {"an image that is not FAT says so", "$ZQ5 fat -i $DIR/nonfat.img ls", 1, "^$",
           "^zq5: .*nonfat.img: not a FAT volume\\n$"},
          {"format keeps an existing volume without --force",
           "cp $DIR/base.img $DIR/4.img && $ZQ5 fat -i $DIR/4.img format; "
           "MTOOLS_SKIP_CHECK=1 mdir -i $DIR/4.img ::/d >/dev/null",
           0, "^$", "^zq5: .*4.img: holds a FAT volume already; --force formats it"},
          {"format --force replaces it",
           "cp $DIR/base.img $DIR/5.img && $ZQ5 fat -i $DIR/5.img "
           "format --force",
           0, "^made a FAT12 volume on .*5.img: ", "^$"},
          {"format of a missing image says what to do", "$ZQ5 fat -i $DIR/missing.img format", 5,
           "^$", "^zq5: .*missing.img: no such file; --size SIZE makes a new image\\n$"},
          {"mkdir says what it made",
           "cp $DIR/base.img $DIR/6.img && $ZQ5 fat -i $DIR/6.img mkdir -p ::/a/b", 0,
           "^made directory ::/a\\nmade directory ::/a/b\\n$", "^$"},
          {"cp says what it copied",
           "cp $DIR/base.img $DIR/7.img && $ZQ5 fat -i $DIR/7.img cp $DIR/f ::/g", 0,
           "^copied .*/f to ::/g \\(8 bytes\\)\\n$", "^$"},
          {"mv says what it moved",
           "cp $DIR/base.img $DIR/8.img && $ZQ5 fat -i $DIR/8.img mv ::/d/f ::/", 0,
           "^moved ::/d/f to ::/f\\n$", "^$"},
          {"-q keeps the success lines of fat back",
           "cp $DIR/base.img $DIR/9.img && $ZQ5 -q fat -i $DIR/9.img mkdir ::/q", 0, "^$", "^$"},
          {"ls -l shows attributes, size and time", "$ZQ5 fat -i $DIR/base.img ls -l ::/d", 0,
           "^----a +8  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  f\\n$", "^$"},
          {"ls names directories with a slash", "$ZQ5 fat -i $DIR/base.img ls", 0, "^d/\\n$", "^$"},
          {"--json after the fat command, times in ISO 8601",
           "$ZQ5 fat -i $DIR/base.img ls ::/d --json", 0,
           "^\\{\"ok\":true,\"status\":\"FAT_OK\",\"entries\":\\[\\{\"path\":\"::/d/f\".*"
           "\"modified\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\"",
           "^$"},
          {"a directory moved into itself says so",
           "cp $DIR/base.img $DIR/10.img && $ZQ5 fat -i $DIR/10.img mv ::/d ::/d/e", 1, "^$",
           "^zq5: ::/d: cannot move a directory into itself"},
          {"a directory copied out as a file says so", "$ZQ5 fat -i $DIR/base.img cp ::/d $DIR/x",
           1, "^$", "^zq5: ::/d: is a directory\\n$"},
          {"-d does not apply to an image", "$ZQ5 -d Q5V0002 fat -i $DIR/base.img ls", 2, "^$",
           "^zq5: -d names a token"},
      },
      dir);
}

}  // namespace
}  // namespace zq5::test

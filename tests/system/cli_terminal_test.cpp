// SPDX-License-Identifier: Apache-2.0
// zq5 on a terminal: the progress line of a long copy (drawn only there, and not with
// --no-progress or -q), and keys typed at a prompt that never echoes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_process.h"
#include "vtoken_process.h"

namespace zq5::test {
namespace {

class cli_terminal : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(cli_terminal, a_large_copy_shows_progress_on_a_terminal_only) {
  const std::string image = dir + "/v.img";
  const std::string big = dir + "/big.bin";
  ASSERT_EQ(run_shell("$ZQ5 -q fat -i " + image +
                      " format --size 64M && head -c 16777216 "
                      "/dev/zero >" +
                      big)
                .exit_code,
            0);
  const terminal_result shown =
      run_on_terminal({ZQ5_CLI_BINARY, "fat", "-i", image, "cp", big, "::/a.bin"});
  EXPECT_EQ(shown.exit_code, 0) << shown.screen;
  // The line names the file and reaches the whole, then is erased before the success line.
  EXPECT_NE(shown.screen.find("\r::/a.bin  0%"), std::string::npos) << shown.screen;
  EXPECT_NE(shown.screen.find("\r::/a.bin  100%  16 MiB of 16 MiB"), std::string::npos)
      << shown.screen;
  const std::size_t success = shown.screen.find("copied " + big + " to ::/a.bin");
  ASSERT_NE(success, std::string::npos) << shown.screen;
  EXPECT_EQ(shown.screen.find('%', success), std::string::npos) << shown.screen;

  // Out of the volume too.
  const terminal_result out =
      run_on_terminal({ZQ5_CLI_BINARY, "fat", "-i", image, "cp", "::/a.bin", dir + "/back.bin"});
  EXPECT_EQ(out.exit_code, 0) << out.screen;
  EXPECT_NE(out.screen.find("\r::/a.bin  100%"), std::string::npos) << out.screen;

  // Not with --no-progress or -q, not for a small file, and never into a file.
  for (const char* off : {"--no-progress", "-q"}) {
    const terminal_result quiet =
        run_on_terminal({ZQ5_CLI_BINARY, off, "fat", "-i", image, "cp", big, "::/b.bin"});
    EXPECT_EQ(quiet.exit_code, 0) << off << quiet.screen;
    EXPECT_EQ(quiet.screen.find('%'), std::string::npos) << off << quiet.screen;
  }
  std::ofstream(dir + "/small.txt") << "small\n";
  const terminal_result small =
      run_on_terminal({ZQ5_CLI_BINARY, "fat", "-i", image, "cp", dir + "/small.txt", "::/"});
  EXPECT_EQ(small.screen.find('%'), std::string::npos) << small.screen;
  const cli_result to_file = run_shell("$ZQ5 fat -i " + image + " cp " + big + " ::/c.bin 2>" +
                                       dir + "/err.txt; cat " + dir + "/err.txt");
  EXPECT_EQ(to_file.exit_code, 0);
  EXPECT_EQ(to_file.out, "copied " + big + " to ::/c.bin (16777216 bytes)\n");
}

TEST_F(cli_terminal, keys_typed_at_the_prompt_are_not_echoed) {
  vtoken_process token(dir, "Q5TTY");
  ASSERT_TRUE(token.ready());
  const std::string key = "1234567812345678";
  const terminal_result typed =
      run_on_terminal({ZQ5_CLI_BINARY, "devauth"}, {{"Device authentication key: ", key + "\n"}});
  EXPECT_EQ(typed.exit_code, 0) << typed.screen;
  EXPECT_NE(typed.screen.find("authenticated to Q5TTY"), std::string::npos) << typed.screen;
  EXPECT_EQ(typed.screen.find(key), std::string::npos) << typed.screen;

  // A new key is asked twice; two entries that differ change nothing.
  const std::string next = "00112233445566778899aabbccddeeff";
  const terminal_result differ =
      run_on_terminal({ZQ5_CLI_BINARY, "-d", "q5tty", "devauth", "--change-key"},
                      {{"Device authentication key for q5tty: ", key + "\n"},
                       {"New device authentication key for q5tty: ", next + "\n"},
                       {"Again, to confirm: ", "00112233445566778899aabbccddeefe\n"}});
  EXPECT_EQ(differ.exit_code, 2) << differ.screen;
  EXPECT_NE(differ.screen.find("zq5: the two new device authentication keys typed differ"),
            std::string::npos)
      << differ.screen;
  const terminal_result changed = run_on_terminal({ZQ5_CLI_BINARY, "devauth", "--change-key"},
                                                  {{"Device authentication key: ", key + "\n"},
                                                   {"New device authentication key: ", next + "\n"},
                                                   {"Again, to confirm: ", next + "\n"}});
  EXPECT_EQ(changed.exit_code, 0) << changed.screen;
  EXPECT_EQ(changed.screen.find(next), std::string::npos) << changed.screen;
  // The token now takes the new key and refuses the old one.
  EXPECT_EQ(run_shell("$ZQ5 devauth", {"ZQ5_DEVAUTH_KEY=" + next}).exit_code, 0);
  EXPECT_EQ(run_shell("$ZQ5 devauth", {"ZQ5_DEVAUTH_KEY=" + key}).exit_code, 4);
}

}  // namespace
}  // namespace zq5::test

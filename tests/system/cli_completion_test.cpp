// SPDX-License-Identifier: Apache-2.0
// The bash completion of zq5, through bash itself: the script asks "zq5 __complete", which reads
// the tool's own command tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli_process.h"
#include "vtoken_process.h"

namespace zq5::test {
namespace {

// What bash offers for the last word of `line` (words separated by spaces).
std::string offered(const std::string& line) {
  const std::string script =
      "source '" ZQ5_COMPLETION_SCRIPT
      "'; read -r -a COMP_WORDS <<<\"$LINE\"; "
      "[[ $LINE == *' ' ]] && COMP_WORDS+=(''); COMP_WORDS[0]=\"$ZQ5\"; "
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zq5; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  return run_shell("bash -c 'eval \"$SCRIPT\"'", {"SCRIPT=" + script, "LINE=" + line}).out;
}

class cli_completion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
    dir = fresh_token_dir();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(cli_completion, commands_options_serials_and_files) {
  EXPECT_EQ(offered("zq5 l"), "label\nlist\nlock\n");
  EXPECT_EQ(offered("zq5 fat -i x.img m"), "mkdir\nmv\n");
  EXPECT_EQ(offered("zq5 pin l"), "logout\n");
  EXPECT_EQ(offered("zq5 fat -i x.img rm --r"), "--recursive\n");
  // Global options go after a command as well.
  EXPECT_EQ(offered("zq5 info --js"), "--json\n");
  vtoken_process token(dir, "Q5DONE");
  ASSERT_TRUE(token.ready());
  EXPECT_EQ(offered("zq5 info -d Q5"), "Q5DONE\n");
  // File names where a file goes (the token's files are named in lower case).
  EXPECT_EQ(offered("zq5 fat -i " + dir + "/q5do"),
            dir + "/q5done.info\n" + dir + "/q5done.sock\n");
}

}  // namespace
}  // namespace zq5::test

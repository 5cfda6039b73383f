// SPDX-License-Identifier: Apache-2.0
#include "suggest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq5::cli {
namespace {

TEST(cli_suggest, a_swap_of_neighbours_is_one_edit) {
  EXPECT_EQ(edit_distance("lsit", "list"), 1u);
  EXPECT_EQ(edit_distance("LIST", "list"), 0u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
}

TEST(cli_suggest, only_likely_typos_get_a_suggestion) {
  const std::vector<std::string> commands = {"list", "info", "label", "devauth", "transmit", "fat"};
  const std::vector<std::string> options = {"--json", "--device", "-d", "--verbose", "--version"};
  const struct {
    const char* word;
    const std::vector<std::string>& candidates;
    const char* expected;
  } cases[] = {
      {"lsit", commands, "list"},
      {"inof", commands, "info"},
      {"devuath", commands, "devauth"},
      {"trans", commands, "transmit"},  // the only command it begins
      {"frobnicate", commands, ""},     // nothing near
      {"ls", commands, ""},             // two edits on two letters is no typo
      {"--jsn", options, "--json"},
      {"--devce", options, "--device"},
      {"--ver", options, ""},  // begins two options
      {"-x", options, ""},     // one letter gives nothing to go on
  };
  for (const auto& c : cases) EXPECT_EQ(nearest(c.word, c.candidates), c.expected) << c.word;
}

}  // namespace
}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
#include "status_names.h"

#include <gtest/gtest.h>

namespace zq5::cli {
namespace {

// Checks the one-line texts for library status codes and for token status words. Both join a name,
// the hex value and a meaning. An unknown code has no name and starts with its value, while an
// unknown status word gets the placeholder SW_UNKNOWN.
TEST(cli_status_names, codes_have_name_value_and_meaning) {
  EXPECT_EQ(status_text(SAR_INVALIDPARAMERR),
            "SAR_INVALIDPARAMERR (0x0A000006): invalid parameter");
  EXPECT_EQ(status_text(SAR_EXT_SW_6F02),
            "SAR_EXT_SW_6F02 (0x0B000040): the token answered 6F02 or 6F0C");
  EXPECT_EQ(status_text(0x0A0000FF), "0x0A0000FF: a status code this tool does not know");
  EXPECT_EQ(describe_status(SAR_OK).name, "SAR_OK");
}

TEST(cli_status_names, status_words_including_those_with_a_count) {
  // Some words carry a number in their low byte: 63C5 has the tries left in its last digit, 6110
  // means 0x10 = 16 bytes, and the zero in 6C00 stands for 256.
  const struct {
    unsigned sw;
    const char* text;
  } cases[] = {
      {0x9000, "SW_OK (9000): success"},
      {0x6D00, "SW_INS_NOT_SUPPORTED (6D00): instruction not supported"},
      {0x6E00, "SW_CLA_NOT_SUPPORTED (6E00): class not supported"},
      {0x63C5, "SW_VERIFY_FAILED (63C5): verification failed; 5 tries left"},
      {0x63C1, "SW_VERIFY_FAILED (63C1): verification failed; 1 try left"},
      {0x6110, "SW_MORE_DATA (6110): success; 16 more bytes to fetch"},
      {0x6C00, "SW_WRONG_LE (6C00): wrong expected length; 256 bytes available"},
      {0x6A94,
       "SW_TOKEN_6A94 (6A94): a token-specific refusal (the library reports "
       "SAR_EXT_SW_6A91)"},
      {0x1234, "SW_UNKNOWN (1234): a status word this tool does not know"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_word_text(c.sw), c.text);
}

}  // namespace
}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "frame/status.h"

namespace zq5::frame {
namespace {

struct mapping_case {
  std::uint32_t status_word;
  ULONG expected;
};

TEST(frame_status, maps_every_listed_word_and_nothing_else) {
  const mapping_case cases[] = {
      {0x9000, SAR_OK},
      {0x6581, SAR_UNKNOWNERR},
      {0x6700, SAR_INDATALENERR},
      {0x6982, SAR_USER_NOT_LOGGED_IN},
      {0x6983, SAR_PIN_LOCKED},
      {0x6A80, SAR_INVALIDPARAMERR},
      {0x6A94, 0x0B000035},
      {0x6A91, 0x0B000035},
      {0x6A9A, 0x0B000038},
      {0x6E01, SAR_BUFFER_TOO_SMALL},
      {0x6E02, 0x0B000036},
      {0x6F01, 0x0B000039},
      {0x6F0D, 0x0B000039},
      {0x6F02, 0x0B000040},
      {0x6F0C, 0x0B000040},
      {0x6F09, 0x0C000001},
      {0x6F0B, 0x0C000003},
      {0x6B00, 0x0B000034},
      // Not in the table: 63Cx, the local words and anything beyond 16 bits.
      {0x63C2, SAR_FAIL},
      {0x8001, SAR_FAIL},
      {0x8003, SAR_FAIL},
      {0x19000, SAR_FAIL},
      {0x0000, SAR_FAIL},
      {0x6A9E, SAR_FAIL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_status_word(c.status_word), c.expected) << std::hex << c.status_word;
  }
}

TEST(frame_status, initial_word_maps_to_ok_and_failures_never_do) {
  EXPECT_EQ(last_status_word, 0x9000U);
  EXPECT_EQ(map_status_word(), static_cast<ULONG>(SAR_OK));
  // A worker that failed after a 9000 exchange reports a failure.
  EXPECT_EQ(failure_status(), static_cast<ULONG>(SAR_FAIL));
  last_status_word = 0x6A82;
  EXPECT_EQ(failure_status(), static_cast<ULONG>(SAR_FAIL));
  last_status_word = 0x6982;
  EXPECT_EQ(failure_status(), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
  last_status_word = SW_SUCCESS;
}

TEST(frame_status, retry_count_of_63cx) {
  EXPECT_EQ(retries_left(0x63C5), 5);
  EXPECT_EQ(retries_left(0x63C0), 0);
  EXPECT_EQ(retries_left(0x6983), -1);
  EXPECT_EQ(retries_left(0x9000), -1);
}

}  // namespace
}  // namespace zq5::frame

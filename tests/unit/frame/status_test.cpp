// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "frame/result.h"
#include "frame/status.h"

namespace zq5::frame {
namespace {

// One status word and the SAR code it must become.
struct mapping_case {
  std::uint32_t status_word;
  ULONG expected;
};

TEST(frame_status, maps_every_listed_word_and_nothing_else) {
  // 0x19000 has 9000 in its low 16 bits, so it shows that the whole value is compared and not a
  // truncated one. 0x6A9E sits close to listed words and still falls through to SAR_FAIL.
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

TEST(frame_status, initial_word_maps_to_ok) {
  // Holds only as long as nothing earlier in this process has changed the word. Without an
  // argument, map_status_word reads this same variable.
  EXPECT_EQ(last_status_word, 0x9000U);
  EXPECT_EQ(map_status_word(), static_cast<ULONG>(SAR_OK));
}

TEST(frame_status, every_result_maps_to_one_status_and_failures_never_to_ok) {
  // tries(n) hands the count itself back as the status, so 5 stays 5, whereas wrong_pin(3) gives a
  // fixed code without the count. Both turn zero into SAR_PIN_LOCKED. Token words go through the
  // same mapping as above, so the unlisted 6A82 becomes SAR_FAIL; the exception is 9000, which
  // only success() may turn into SAR_OK.
  const struct {
    result outcome;
    ULONG expected;
  } cases[] = {
      {result::success(), SAR_OK},
      {result::fail(failure::invalid_param), SAR_INVALIDPARAMERR},
      {result::fail(failure::invalid_handle), SAR_INVALIDHANDLEERR},
      {result::fail(failure::buffer_too_small), SAR_BUFFER_TOO_SMALL},
      {result::fail(failure::device_removed), SAR_DEVICE_REMOVED},
      {result::fail(failure::bad_answer), SAR_FAIL},
      {result::fail(failure::out_of_memory), SAR_MEMORYERR},
      {result::fail(failure::failed), SAR_FAIL},
      // A failure after an exchange that ended with 9000 is still a failure.
      {result::token(0x9000), SAR_FAIL},
      {result::token(0x6982), SAR_USER_NOT_LOGGED_IN},
      {result::token(0x6A82), SAR_FAIL},
      {result::token(SW_RECEIVE_FAILED), SAR_FAIL},
      {result::tries(5), 5},
      // No tries left would read as SAR_OK.
      {result::tries(0), SAR_PIN_LOCKED},
      {result::wrong_pin(3), SAR_PIN_INCORRECT},
      {result::wrong_pin(0), SAR_PIN_LOCKED},
      {result::fail(failure::name_length), SAR_NAMELENERR},
      {result::fail(failure::data_length), SAR_INDATALENERR},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the failure kind and its detail identify the one that broke.
    EXPECT_EQ(to_status(c.outcome), c.expected)
        << static_cast<int>(c.outcome.why()) << " " << std::hex << c.outcome.detail();
  }
}

TEST(frame_status, retry_count_of_63cx) {
  // The last hex digit is the count, so 63C5 gives 5. Zero is a real answer, no tries left, and
  // must stay distinct from -1, which means the word carries no count; 6983 gives -1 although it
  // maps to a locked PIN.
  EXPECT_EQ(retries_left(0x63C5), 5);
  EXPECT_EQ(retries_left(0x63C0), 0);
  EXPECT_EQ(retries_left(0x6983), -1);
  EXPECT_EQ(retries_left(0x9000), -1);
}

}  // namespace
}  // namespace zq5::frame

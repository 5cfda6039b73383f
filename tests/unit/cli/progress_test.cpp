// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <gtest/gtest.h>

#include <string>

namespace zq5::cli {
namespace {

constexpr std::uint64_t MiB = 1u << 20;

TEST(cli_progress, the_line_has_share_rate_and_time_left) {
  EXPECT_EQ(progress_line("big.bin", 16 * MiB, 64 * MiB, 2.0, 80),
            "big.bin  25%  16 MiB of 64 MiB  8 MiB/s  0:06 left");
  // No rate before a quarter of a second, none for nothing done, and no time left at the end.
  EXPECT_EQ(progress_line("f", 0, 64 * MiB, 0.1, 80), "f  0%  0 bytes of 64 MiB");
  EXPECT_EQ(progress_line("f", 64 * MiB, 64 * MiB, 4.0, 80), "f  100%  64 MiB of 64 MiB  16 MiB/s");
  // More than the whole (a file that grew) stays at the whole.
  EXPECT_EQ(progress_line("f", 65 * MiB, 64 * MiB, 0.0, 80), "f  100%  64 MiB of 64 MiB");
  EXPECT_EQ(progress_line("f", 0, 0, 0.0, 80), "f  100%  0 bytes of 0 bytes");
}

TEST(cli_progress, a_long_label_loses_its_start_whole_characters_at_a_time) {
  const std::string tail = "  50%  1 MiB of 2 MiB";
  const std::string line = progress_line("::/a/very/long/path/\xc3\xa9t\xc3\xa9.bin", MiB, 2 * MiB,
                                         0.0, tail.size() + 1 + 9);
  EXPECT_EQ(line, "..\xc3\xa9t\xc3\xa9.bin" + tail);
}

}  // namespace
}  // namespace zq5::cli

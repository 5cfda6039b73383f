// SPDX-License-Identifier: Apache-2.0
#include "units.h"

#include <fmt/format.h>

#include <cmath>

namespace zq5::cli {

// Writes byte counts and durations in short form, using integers wherever no fraction has to be
// shown.
std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  // Rounded before the test for a whole number, so that 1065 bytes (1.04 KiB) print as "1 KiB" and
  // not "1.0 KiB"; 1536 bytes give "1.5 KiB".
  const double tenths = static_cast<double>(std::llround(value * 10)) / 10;
  if (tenths == static_cast<double>(static_cast<std::uint64_t>(tenths))) {
    return fmt::format("{} {}", static_cast<std::uint64_t>(tenths), units[unit]);
  }
  return fmt::format("{:.1f} {}", tenths, units[unit]);
}

std::string duration_text(std::uint64_t seconds) {
  if (seconds >= 3600) {
    // 3723 seconds: 3600 goes into the hours, 62 % 60 leaves 2 minutes, and 3 seconds remain,
    // giving "1:02:03".
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace zq5::cli

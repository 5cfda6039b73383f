// SPDX-License-Identifier: Apache-2.0
// Byte counts and durations as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace zq5::cli {

// "512 bytes", "256 KiB", "1.5 MiB": binary units, one decimal where it is not whole.
std::string byte_size_text(std::uint64_t bytes);
// "0:07", "12:30", "1:02:03".
std::string duration_text(std::uint64_t seconds);

}  // namespace zq5::cli

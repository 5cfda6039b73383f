// SPDX-License-Identifier: Apache-2.0
// Just enough JSON for the tool's --json output.
#pragma once

#include <string>
#include <string_view>

namespace zq5::cli {

// The text as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
// The checks of a name or text argument before it goes into a command.
#pragma once

#include <cstring>
#include <string_view>

#include "frame/result.h"

namespace zq5::skf {

// A name of 1 to max characters, read no further than one past max. A null or empty name is
// invalid_param; a longer one gives `too_long`.
inline frame::result checked_name(const char* name, std::size_t max, frame::failure too_long,
                                  std::string_view& out) {
  if (name == nullptr || name[0] == '\0') return frame::result::fail(frame::failure::invalid_param);
  const std::size_t length = strnlen(name, max + 1);
  if (length > max) return frame::result::fail(too_long);
  out = std::string_view(name, length);
  return frame::result::success();
}

}  // namespace zq5::skf

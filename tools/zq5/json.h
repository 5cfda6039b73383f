// SPDX-License-Identifier: Apache-2.0
// The tool's JSON: compact objects and arrays built field by field, strings escaped once here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zq5::cli {

// The text as a JSON string literal, quotes included. Well-formed UTF-8 passes unchanged but for
// control characters (C0, DEL, C1), which are escaped; a byte that is not part of UTF-8 becomes
// U+FFFD, so the output stays valid JSON.
std::string json_string(std::string_view text);

class json_object {
 public:
  json_object& str(std::string_view key, std::string_view value);
  json_object& num(std::string_view key, std::uint64_t value);
  json_object& boolean(std::string_view key, bool value);
  // A value that is JSON already (an object or an array).
  json_object& raw(std::string_view key, std::string_view json);
  // Appends the fields of another object.
  json_object& merge(const json_object& other);
  bool empty() const { return body_.empty(); }
  std::string text() const { return "{" + body_ + "}"; }

 private:
  void key(std::string_view name);
  std::string body_;
};

class json_array {
 public:
  json_array& str(std::string_view value);
  json_array& raw(std::string_view json);
  bool empty() const { return body_.empty(); }
  std::string text() const { return "[" + body_ + "]"; }

 private:
  std::string body_;
};

}  // namespace zq5::cli

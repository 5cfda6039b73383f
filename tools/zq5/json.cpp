// SPDX-License-Identifier: Apache-2.0
#include "json.h"

#include <fmt/format.h>

#include "utf8.h"

namespace zq5::cli {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          // C1 controls (U+0080..U+009F) are escaped too, so JSON shown on a terminal cannot
          // start an escape sequence there.
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else if (const std::size_t n = utf8_sequence(text.substr(i)); n != 0) {
          out.append(text.substr(i, n));
          i += n - 1;
        } else {
          // Token texts are not guaranteed UTF-8: a byte that is not part of well-formed UTF-8
          // becomes the replacement character, so the output stays valid JSON.
          out += "\\ufffd";
        }
    }
  }
  out += '"';
  return out;
}

void json_object::key(std::string_view name) {
  if (!body_.empty()) body_ += ',';
  body_ += json_string(name);
  body_ += ':';
}

json_object& json_object::str(std::string_view name, std::string_view value) {
  key(name);
  body_ += json_string(value);
  return *this;
}

json_object& json_object::num(std::string_view name, std::uint64_t value) {
  key(name);
  body_ += std::to_string(value);
  return *this;
}

json_object& json_object::boolean(std::string_view name, bool value) {
  key(name);
  body_ += value ? "true" : "false";
  return *this;
}

json_object& json_object::raw(std::string_view name, std::string_view json) {
  key(name);
  body_ += json;
  return *this;
}

// Field names are not compared, so a name present in both objects appears twice.
json_object& json_object::merge(const json_object& other) {
  // Returning early avoids a comma with nothing after it.
  if (other.body_.empty()) return *this;
  if (!body_.empty()) body_ += ',';
  body_ += other.body_;
  return *this;
}

json_array& json_array::str(std::string_view value) {
  return raw(json_string(value));
}

json_array& json_array::raw(std::string_view json) {
  if (!body_.empty()) body_ += ',';
  body_ += json;
  return *this;
}

}  // namespace zq5::cli

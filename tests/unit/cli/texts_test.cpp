// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "fat_cli.h"
#include "json.h"
#include "token_text.h"
#include "units.h"

namespace zq5::cli {
namespace {

// Checks the formatting helpers for byte sizes, durations, FAT timestamps and JSON. A FAT time
// comes either as an optional ISO string or appended to a given string, with a space in place of
// the T. A json_object is filled by chained calls and keeps its members in call order.
TEST(cli_texts, sizes_in_binary_units) {
  EXPECT_EQ(byte_size_text(1), "1 byte");
  EXPECT_EQ(byte_size_text(1023), "1023 bytes");
  EXPECT_EQ(byte_size_text(262144), "256 KiB");
  EXPECT_EQ(byte_size_text(1572864), "1.5 MiB");
  // 1947 / 1024 is about 1.90, shown with one decimal; an exact multiple such as 256 KiB shows
  // none.
  EXPECT_EQ(byte_size_text(1947), "1.9 KiB");
  EXPECT_EQ(duration_text(7), "0:07");
  EXPECT_EQ(duration_text(3723), "1:02:03");
}

TEST(cli_texts, fat_times_in_iso_8601_without_an_offset) {
  // 2026-12-15 11:38:04: date (46 << 9) | (12 << 5) | 15, time (11 << 11) | (38 << 5) | 2.
  const std::uint16_t date = (46 << 9) | (12 << 5) | 15;
  // The low five bits count steps of two seconds, so 2 means second 4.
  const std::uint16_t time = (11 << 11) | (38 << 5) | 2;
  EXPECT_EQ(fat::iso_time(date, time), "2026-12-15T11:38:04");
  // A date with month or day 0 names no day.
  EXPECT_EQ(fat::iso_time(0, 0), std::nullopt);
  std::string text;
  fat::append_when(text, date, time);
  EXPECT_EQ(text, "2026-12-15 11:38:04");
}

TEST(cli_texts, json_strings_keep_utf8_and_escape_the_rest) {
  EXPECT_EQ(json_string("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x94\x91"),
            "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x94\x91\"");
  EXPECT_EQ(json_string("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
  // Stray continuation bytes, overlong forms, surrogates and cut sequences are no text.
  EXPECT_EQ(json_string("\x80\xc0\xaf\xed\xa0\x80\xe4\xb8"),
            "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"");
  // Control characters are escaped, C1 (CSI is U+009B) and DEL as well.
  EXPECT_EQ(json_string("\x1b[2J\r\x7f\xc2\x9b\xc2\x9f\xc2\xa0"),
            "\"\\u001b[2J\\u000d\\u007f\\u009b\\u009f\xc2\xa0\"");
  json_object object;
  object.str("s", "x").num("n", 18446744073709551615u).boolean("b", false).raw("a", "[]");
  EXPECT_EQ(object.text(), "{\"s\":\"x\",\"n\":18446744073709551615,\"b\":false,\"a\":[]}");
}

// What a terminal gets of a name or label: UTF-8 text as it is, every byte of a control
// character or of something that is not UTF-8 as \xNN.
TEST(cli_texts, terminal_texts_show_control_characters) {
  struct case_t {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain name", "plain name"},
      {"\xc3\xbc\xe4\xb8\xad\xf0\x9f\x94\x91\xc2\xa0",
       "\xc3\xbc\xe4\xb8\xad\xf0\x9f\x94\x91\xc2\xa0"},
      {"a\x1b[31mb\rc\nd\te\x7f", "a\\x1b[31mb\\x0dc\\x0ad\\x09e\\x7f"},
      // C1 controls: CSI (U+009B) and NEL (U+0085).
      {"\xc2\x9b"
       "1m\xc2\x85",
       "\\xc2\\x9b"
       "1m\\xc2\\x85"},
      // A lone CSI byte, a cut sequence, an overlong slash, a surrogate.
      {"\x9b"
       "1m\xe4\xb8"
       "a\xc0\xaf\xed\xa0\x80",
       "\\x9b"
       "1m\\xe4\\xb8"
       "a\\xc0\\xaf\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.text), c.shown) << c.text;
  // The device information's fields: cut at the first zero byte; erased to 0xFF, empty.
  const char field[8] = {'a', '\x1b', 'b', '\0', 'x'};
  EXPECT_EQ(field_text(field, sizeof field, true), "a\\x1bb");
  EXPECT_EQ(field_text(field, sizeof field, false),
            "a\x1b"
            "b");
  const char erased[4] = {'\xff', '\xff', '\xff', '\xff'};
  EXPECT_EQ(field_text(erased, sizeof erased, true), "");
}

}  // namespace
}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
// FAT names: code page 437, 8.3 names from long names, aliases, long-name entries.
#include "securedisk/fat_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "securedisk/fat_layout.h"

namespace zq5::securedisk {
namespace {

// Checks the FAT name functions with literal names and bytes, without a disk or a volume. Most
// tests start at parse_name, which fills an entry_name; its base, case_flags, needs_tail and
// long_name then feed alias_for, long_entry_count or fill_long_entry, and the results are compared
// with the bytes a directory would hold. The code page tables, the checksum and the display
// functions are tested directly. Each test builds its own data, so their order does not matter.
std::string stored(const short_name& n) {
  return std::string(n.begin(), n.end());
}

// Copies exactly n.size() bytes, so the literal must hold at least that many; padding spaces have
// to be written out, and the terminating zero is left behind.
short_name to_short(const char* eleven) {
  short_name n;
  std::memcpy(n.data(), eleven, n.size());
  return n;
}

// The short name a first create in an empty directory stores.
std::string first_short_name(const entry_name& n) {
  return stored(n.needs_tail ? alias_for(n, 1) : n.base);
}

TEST(fat_names, short_names_case_flags_and_long_sets) {
  struct name_case {
    const char* name;
    // Compared at full length, so the padding spaces are part of the expectation.
    const char* short_name;  // 11 bytes as stored
    // 0x08 means a lower-case base and 0x10 a lower-case extension, so readme.txt needs no long
    // name: both bits give 0x18.
    std::uint8_t case_flags;
    // 13 UTF-16 units fit in one entry: the 14 of "archive.tar.gz" take two. Zero means that no
    // long name is needed.
    std::uint32_t long_entries;
    bool needs_tail;
  };
  const name_case cases[] = {
      {"readme.txt", "README  TXT", 0x18, 0, false},
      {"README.TXT", "README  TXT", 0x00, 0, false},
      {"readme.TXT", "README  TXT", 0x08, 0, false},
      {"README.txt", "README  TXT", 0x10, 0, false},
      {"Read Me.txt", "README~1TXT", 0x00, 1, true},
      {"ReadMe.txt", "README  TXT", 0x00, 1, false},  // only case is lost: no tail
      {"README.Txt", "README  TXT", 0x00, 1, false},
      {"a+b.c", "A_B~1   C  ", 0x00, 1, true},
      {"[x];y,z=", "_X__Y_~1   ", 0x00, 1, true},
      {"archive.tar.gz", "ARCHIV~1GZ ", 0x00, 2, true},
      {".profile", "PROFIL~1   ", 0x00, 1, true},
      {"a.b.c", "AB~1    C  ", 0x00, 1, true},
      {"ab.defg", "AB~1    DEF", 0x00, 1, true},
      {"12345678.123", "12345678123", 0x00, 0, false},
      {"123456789", "123456~1   ", 0x00, 1, true},
      {"\x82t\x82.doc", "\x90T\x90     DOC", 0x00, 1, false},  // e-acute
      {"\x87\x81\x84\x86\x91\x94\xA4", "\x80\x9A\x8E\x8F\x92\x99\xA5    ", 0x00, 1, false},
      {"NAME", "NAME       ", 0x00, 0, false},
      {"name. . ", "NAME       ", 0x08, 0, false},  // trailing dots and spaces go first
      {"x~1.t", "X~1     T  ", 0x18, 0, false},
  };
  for (const auto& c : cases) {
    entry_name n;
    // A failed parse ends the whole test here, because the checks below would read a name that was
    // not filled in.
    ASSERT_EQ(parse_name(c.name, n), fat_ok) << c.name;
    EXPECT_EQ(first_short_name(n), c.short_name) << c.name;
    EXPECT_EQ(n.case_flags, c.case_flags) << c.name;
    EXPECT_EQ(n.needs_tail, c.needs_tail) << c.name;
    EXPECT_EQ(n.needs_long ? long_entry_count(n.long_name) : 0u, c.long_entries) << c.name;
    EXPECT_FALSE(n.dot || n.dot_dot) << c.name;
  }
}

TEST(fat_names, long_name_is_the_trimmed_name_in_utf16) {
  entry_name n;
  // Dropping the spaces leaves ten characters for the base, CAF\x90AULAIT, which is cut to eight.
  // The expected literal is split because \x90 followed by A would be read as one longer hex
  // escape.
  ASSERT_EQ(parse_name("  Caf\x82 au lait.. ", n), fat_ok);
  EXPECT_EQ(n.long_name, u"  Caf\u00E9 au lait");
  EXPECT_EQ(stored(n.base),
            "CAF\x90"
            "AULA   ");  // no dot: no extension; spaces dropped
  EXPECT_TRUE(n.needs_tail);
}

TEST(fat_names, invalid_names_and_dot_entries) {
  const std::string longest(255, 'a');
  const std::string too_long(256, 'a');
  // "..." and " . " hold nothing but dots and spaces and are refused, while exactly "." and ".."
  // are accepted below as directory entries. Both slashes are refused because parse_name takes a
  // single path component.
  const char* invalid[] = {"",    "a*b",   "a?b",   "a\"b", "a:b", "a<b", "a>b",
                           "a|b", "a\x7F", "a\x01", "...",  " . ", "a/b", "a\\b"};
  for (const char* name : invalid) {
    entry_name n;
    EXPECT_EQ(parse_name(name, n), fat_invalid_name) << name;
  }
  entry_name n;
  EXPECT_EQ(parse_name(too_long, n), fat_invalid_name);
  ASSERT_EQ(parse_name(longest, n), fat_ok);
  // 19 entries hold 247 units, so 255 units need a twentieth.
  EXPECT_EQ(long_entry_count(n.long_name), 20u);

  ASSERT_EQ(parse_name(".", n), fat_ok);
  EXPECT_TRUE(n.dot);
  EXPECT_FALSE(n.dot_dot);
  EXPECT_EQ(stored(n.base), ".          ");
  ASSERT_EQ(parse_name("..", n), fat_ok);
  EXPECT_TRUE(n.dot_dot);
  EXPECT_EQ(stored(n.base), "..         ");
}

TEST(fat_names, code_page_437_both_ways) {
  struct pair {
    std::uint8_t byte;
    std::uint16_t unit;
  };
  // Characters of the code page's upper half, from its published table.
  const pair known[] = {{0x80, 0x00C7}, {0x82, 0x00E9}, {0x9E, 0x20A7}, {0x9F, 0x0192},
                        {0xA9, 0x2310}, {0xB0, 0x2591}, {0xDB, 0x2588}, {0xE1, 0x00DF},
                        {0xE6, 0x00B5}, {0xEC, 0x221E}, {0xFE, 0x25A0}, {0xFF, 0x00A0}};
  for (const auto& k : known) {
    // int{} makes a failure print the byte as a number instead of a raw character.
    EXPECT_EQ(cp437_to_unicode(k.byte), k.unit) << int{k.byte};
    EXPECT_EQ(unicode_to_cp437(k.unit), k.byte) << int{k.byte};
  }
  std::set<std::uint16_t> units;
  // The counter is wider than a byte; a std::uint8_t would wrap from 0xFF to 0 and the loop would
  // never end.
  for (unsigned c = 0x20; c <= 0xFF; ++c) {
    const std::uint16_t u = cp437_to_unicode(static_cast<std::uint8_t>(c));
    EXPECT_NE(u, 0) << c;
    EXPECT_EQ(unicode_to_cp437(u), c) << c;
    units.insert(u);
  }
  EXPECT_EQ(units.size(), 0xE0u);  // no two bytes share a character
  // Zero means "no mapping" in both directions, and 0x1F is the last byte below the mapped range.
  EXPECT_EQ(cp437_to_unicode(0x1F), 0);
  EXPECT_EQ(unicode_to_cp437(0x20AC), 0);  // the euro sign is not in the code page
  EXPECT_EQ(unicode_to_cp437(0x0001), 0);
}

TEST(fat_names, upper_case_and_folding_agree) {
  const std::pair<std::uint8_t, std::uint8_t> upper[] = {
      {'a', 'A'},   {'z', 'Z'},   {'A', 'A'},   {'1', '1'},   {'~', '~'},   {0x81, 0x9A},
      {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F}, {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99},
      {0xA4, 0xA5}, {0x90, 0x90}, {0x83, 0x83}, {0xE1, 0xE1}, {0xB0, 0xB0}};
  for (const auto& [lower, up] : upper) EXPECT_EQ(cp437_upper(lower), up) << int{lower};
  for (unsigned c = 0x20; c <= 0xFF; ++c) {
    const auto b = static_cast<std::uint8_t>(c);
    // Raising case as a byte or as a UTF-16 unit must give the same character, or short and long
    // names would match differently. 0x82 reaches U+00C9 either way. 0x83 has no capital in the
    // code page, so unicode_upper must leave U+00E2 alone although Unicode has U+00C2.
    EXPECT_EQ(unicode_upper(cp437_to_unicode(b)), cp437_to_unicode(cp437_upper(b))) << c;
  }
  EXPECT_EQ(fold_name(u"Caf\u00E9.Txt"), fold_name(u"CAF\u00C9.tXT"));
  EXPECT_NE(fold_name(u"a"), fold_name(u"b"));
}

// The sum is rotated right by one bit before each byte is added, so position counts. For "." it
// starts at 0x2E, then 0x17 + 0x20 = 0x37, and the remaining nine spaces bring it to 0x77.
TEST(fat_names, checksum_of_short_names) {
  EXPECT_EQ(short_name_checksum(to_short("README  TXT").data()), 0x73);
  EXPECT_EQ(short_name_checksum(to_short("LONGFI~1TXT").data()), 0xD4);
  EXPECT_EQ(short_name_checksum(to_short(".          ").data()), 0x77);
}

// Works out the expected hash tail independently of alias_for: a 16-bit value, seeded with the try
// number, is rotated right by one and each unit added. For "a+b.c" and try 6 it runs 0x64, 0x5D,
// 0x8090, 0x4076, 0x209E, giving "~209E". At most four hex digits follow the tilde, so the text
// fits its buffer.
std::string hash_tail(const std::u16string& name, std::uint32_t n) {
  std::uint32_t h = n;
  for (const char16_t u : name) h = ((h >> 1) + (h << 15) + u) & 0xFFFF;
  char text[8];
  std::snprintf(text, sizeof text, "~%X", static_cast<unsigned>(h));
  return text;
}

TEST(fat_names, alias_tails_numeric_then_hash_then_decimal) {
  for (const char* name : {"Long File Name 6.txt", "a+b.c", "archive.tar.gz"}) {
    entry_name n;
    ASSERT_EQ(parse_name(name, n), fat_ok);
    const std::string base = stored(n.base).substr(0, 8);
    const std::string trimmed = base.substr(0, base.find_last_not_of(' ') + 1);
    // The tries sit on both sides of each change of tail style, at 5/6 and 99/100. 65636 is 65536
    // + 100, so a counter cut to 16 bits would repeat the tail of try 100.
    for (std::uint32_t attempt : {1u, 2u, 5u, 6u, 7u, 50u, 99u, 100u, 101u, 9999u, 65636u}) {
      const std::string tail = attempt >= 6 && attempt <= 99 ? hash_tail(n.long_name, attempt)
                                                             : "~" + std::to_string(attempt);
      // The tail keeps its full length and the base gives way: "~65636" leaves two characters of
      // LONGFILE, giving LO~65636.
      std::string expected = trimmed.substr(0, 8 - tail.size()) + tail;
      expected.resize(8, ' ');
      EXPECT_EQ(stored(alias_for(n, attempt)), expected + stored(n.base).substr(8))
          << name << " try " << attempt;
    }
  }
  // Every decimal try gives a different alias, even for a one-character base.
  entry_name n;
  ASSERT_EQ(parse_name("a b", n), fat_ok);
  std::set<std::string> seen;
  // The inclusive bound makes max_directory_entries + 1 tries, so if all the aliases differ, that
  // many existing entries cannot occupy every one.
  for (std::uint32_t attempt = 100; attempt <= 100 + ondisk::max_directory_entries; ++attempt) {
    EXPECT_TRUE(seen.insert(stored(alias_for(n, attempt))).second) << attempt;
  }
}

TEST(fat_names, long_entries_round_trip) {
  // 26 units fill two entries exactly; 27 take a third with a zero unit and padding.
  for (const std::u16string name :
       {u"A name of 26 characters!!!", u"A name of 27 characters!!!!"}) {
    const std::uint32_t count = long_entry_count(name);
    ASSERT_EQ(count, name.size() == 26 ? 2u : 3u);
    std::array<std::uint16_t, 260> units{};
    // The filler shows which units take_long_entry writes and which it leaves alone.
    units.fill(0x1234);
    for (std::uint32_t order = 1; order <= count; ++order) {
      // Left uninitialised, so the fields checked below must all be set by fill_long_entry.
      std::uint8_t entry[32];
      fill_long_entry(entry, name, order, order == count, 0xA5);
      // 0x40 marks the entry that holds the end of the name.
      EXPECT_EQ(entry[ondisk::long_order], order | (order == count ? 0x40 : 0));
      EXPECT_EQ(entry[ondisk::entry_attributes], ondisk::attr_long_name);
      EXPECT_EQ(entry[ondisk::long_type], 0);
      EXPECT_EQ(entry[ondisk::long_checksum], 0xA5);
      EXPECT_EQ(entry[ondisk::long_cluster] | entry[ondisk::long_cluster + 1], 0);
      ASSERT_TRUE(take_long_entry(entry, units));
    }
    EXPECT_EQ(std::u16string(units.begin(), units.begin() + 26), name.substr(0, 26));
    if (name.size() == 26) {
      // A name that fills its last entry exactly gets no zero unit, so the filler after it
      // survives.
      EXPECT_EQ(units[26], 0x1234);
    } else {
      EXPECT_EQ(units[26], name[26]);
      EXPECT_EQ(units[27], 0);
      // The third entry covers units 26 to 38: one character, the zero, then 0xFFFF padding.
      for (std::size_t i = 28; i < 39; ++i) EXPECT_EQ(units[i], 0xFFFF) << i;
    }
  }
  std::array<std::uint16_t, 260> units{};
  std::uint8_t entry[32];
  fill_long_entry(entry, u"x", 1, true, 0);
  // Only the order byte changes in an otherwise valid entry, so the refusal can come from nothing
  // else.
  entry[ondisk::long_order] = 0x40;  // order 0
  EXPECT_FALSE(take_long_entry(entry, units));
  // Order 21 would start at unit 20 * 13 = 260, just past the end of the array.
  entry[ondisk::long_order] = 0x40 | 21;  // beyond 255 characters
  EXPECT_FALSE(take_long_entry(entry, units));
}

TEST(fat_names, short_names_as_listed) {
  struct shown_case {
    const char* stored;
    std::uint8_t case_flags;
    const char* shown;
  };
  // A stored first byte of 0x05 stands for 0xE5, which in that position would mark a deleted
  // entry. NAME with 0x10 stays as it is, having no extension to lower.
  const shown_case cases[] = {
      {"README  TXT", 0x00, "README.TXT"},
      {"README  TXT", 0x18, "readme.txt"},
      {"README  TXT", 0x08, "readme.TXT"},
      {"NAME       ", 0x00, "NAME"},
      {"NAME       ", 0x10, "NAME"},
      {".          ", 0x00, "."},
      {"..         ", 0x00, ".."},
      {"\x05"
       "ABC    TXT",
       0x00,
       "\xE5"
       "ABC.TXT"},
      {"\x90T\x90     DOC", 0x18, "\x90t\x90.doc"},  // the flags lower ASCII letters only
      {"ABCDEFGHIJK", 0x00, "ABCDEFGH.IJK"},
  };
  for (const auto& c : cases) {
    const short_name n = to_short(c.stored);
    EXPECT_EQ(short_name_display(n, c.case_flags), c.shown) << c.stored;
    std::u16string text;
    for (const char ch : std::string(c.shown)) {
      text.push_back(static_cast<char16_t>(cp437_to_unicode(static_cast<std::uint8_t>(ch))));
    }
    // The expected text is the shown string mapped byte by byte, so both display functions must
    // agree on dots, padding and case.
    EXPECT_EQ(short_name_text(n, c.case_flags), text) << c.stored;
  }
}

TEST(fat_names, long_names_to_code_page_437) {
  char out[256];
  ASSERT_TRUE(long_name_to_cp437(u"Caf\u00E9 \u2591", out, sizeof out));
  EXPECT_STREQ(out, "Caf\x82 \xB0");
  EXPECT_FALSE(long_name_to_cp437(u"price \u20AC", out, sizeof out));
  // A failed conversion leaves an empty string, not the part before the euro sign.
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(long_name_to_cp437(u"abcd", out, 4));  // no room for the terminator
  EXPECT_TRUE(long_name_to_cp437(u"abc", out, 4));
  EXPECT_STREQ(out, "abc");
}

}  // namespace
}  // namespace zq5::securedisk

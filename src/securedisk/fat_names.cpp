// SPDX-License-Identifier: Apache-2.0
// FAT names: code page 437 conversion and case, 8.3 names built from long names, aliases with
// numeric tails, and the long-name entry format.
#include "securedisk/fat_names.h"

#include <algorithm>
#include <cstring>

#include "crypto/byte_order.h"
#include "securedisk/fat_layout.h"

namespace zq5::securedisk {
namespace {

namespace od = ondisk;

// UTF-16 units of code page 437 bytes 0x80 to 0xFF.
constexpr std::array<std::uint16_t, 128> high_half = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};
// 0x7F is a graphic character (house) in the code page, though never allowed in a name.
constexpr std::uint16_t house_unit = 0x2302;

// The lower-case letters of the upper half whose capital the code page also holds.
struct case_pair {
  std::uint8_t lower;
  std::uint8_t upper;
};
// Letters without a pair here keep their byte when folded: 0x83 (a circumflex) has no capital in
// the code page, so cp437_upper returns 0x83 unchanged.
constexpr std::array<case_pair, 10> high_case = {{
    {0x81, 0x9A},  // u diaeresis
    {0x82, 0x90},  // e acute
    {0x84, 0x8E},  // a diaeresis
    {0x86, 0x8F},  // a ring
    {0x87, 0x80},  // c cedilla
    {0x91, 0x92},  // ae
    {0x94, 0x99},  // o diaeresis
    {0xA4, 0xA5},  // n tilde
    {0xE5, 0xE4},  // sigma
    {0xED, 0xE8},  // phi
}};

// Code page bytes 0x7F to 0xFF sorted by their UTF-16 unit, for the reverse lookup.
struct reverse_entry {
  std::uint16_t unit;
  std::uint8_t byte;
};
// Built on the first call and then shared. The order by unit is a precondition of the binary
// search in unicode_to_cp437.
const std::array<reverse_entry, 129>& reverse_table() {
  static const std::array<reverse_entry, 129> table = [] {
    std::array<reverse_entry, 129> t{};
    for (std::size_t i = 0; i < high_half.size(); ++i) {
      t[i] = {high_half[i], static_cast<std::uint8_t>(0x80 + i)};
    }
    // high_half starts at 0x80, so 0x7F takes the one slot left over, the 129th.
    t[128] = {house_unit, 0x7F};
    std::sort(t.begin(), t.end(),
              [](const reverse_entry& a, const reverse_entry& b) { return a.unit < b.unit; });
    return t;
  }();
  return table;
}

bool is_forbidden(std::uint8_t c) {
  // Separators never reach here through a path, but a component given directly may hold them.
  return c < 0x20 || c == 0x7F || std::strchr("\"*:<>?|/\\", c) != nullptr;
}

// strchr also matches the terminating zero of its list, so without the first test a zero byte
// would count as replaceable.
bool is_replaced(std::uint8_t c) {
  return c != 0 && std::strchr("+,;=[]", c) != nullptr;
}
bool is_ascii_lower(std::uint8_t c) {
  return c >= 'a' && c <= 'z';
}
bool is_ascii_upper(std::uint8_t c) {
  return c >= 'A' && c <= 'Z';
}

// What building one part of a short name met on the way.
struct part_result {
  // Set when a character was dropped, replaced or cut off, so that the short name no longer spells
  // the long one; parse_name then asks for a numeric tail.
  bool lost = false;
  // The two case marks cover ASCII letters only and are taken before capitalising. Bytes above
  // 0x7F are tracked by `high` instead.
  bool lower = false;
  bool upper = false;
  bool high = false;
};
// Builds one part (base or extension) of a short name into `out`, at most `limit` bytes.
part_result make_part(std::string_view text, std::size_t limit, std::uint8_t* out) {
  // Only the bytes kept are written, so the caller must have filled `out` with spaces beforehand.
  // For example "a+b c" becomes "A_BC" with lost set, for both the replaced plus and the dropped
  // space.
  part_result r;
  std::size_t length = 0;
  for (const char ch : text) {
    auto c = static_cast<std::uint8_t>(ch);
    if (c == ' ' || c == '.') {
      r.lost = true;
      continue;
    }
    if (is_replaced(c)) {
      c = '_';
      r.lost = true;
    }
    r.lower = r.lower || is_ascii_lower(c);
    r.upper = r.upper || is_ascii_upper(c);
    r.high = r.high || c > 0x7F;
    // Tested only once another character has to be stored, so a part of exactly `limit` characters
    // is not lost; the ninth character of a base is what sets the mark.
    if (length == limit) {
      r.lost = true;
      break;
    }
    out[length++] = cp437_upper(c);
  }
  return r;
}

// Counts back from the padding, so a space inside the name stays part of it. An all-blank base
// gives 0.
std::size_t base_length(const short_name& name) {
  std::size_t n = 8;
  while (n > 0 && name[n - 1] == ' ') --n;
  return n;
}

std::size_t extension_length(const short_name& name) {
  std::size_t n = 3;
  while (n > 0 && name[8 + n - 1] == ' ') --n;
  return n;
}

std::uint8_t shown_byte(const short_name& name, std::size_t i, std::uint8_t case_flags) {
  std::uint8_t c = name[i];
  if (i == 0 && c == od::entry_e5_stand_in) c = od::entry_free_marker;
  const std::uint8_t flag = i < 8 ? od::case_lower_base : od::case_lower_extension;
  if ((case_flags & flag) != 0 && is_ascii_upper(c)) c = static_cast<std::uint8_t>(c + 0x20);
  return c;
}

}  // namespace

// Returns 0 for control bytes, which callers take as "no character".
std::uint16_t cp437_to_unicode(std::uint8_t c) {
  if (c < 0x20) return 0;
  if (c < 0x7F) return c;
  if (c == 0x7F) return house_unit;
  return high_half[c - 0x80];
}

// Returns 0 when the code page has no such character. Unit 0x7F is among those: byte 0x7F stands
// for the house, which is reached only through its own unit 0x2302.
std::uint8_t unicode_to_cp437(std::uint16_t u) {
  if (u >= 0x20 && u < 0x7F) return static_cast<std::uint8_t>(u);
  const auto& table = reverse_table();
  const auto it =
      std::lower_bound(table.begin(), table.end(), u,
                       [](const reverse_entry& e, std::uint16_t v) { return e.unit < v; });
  return it != table.end() && it->unit == u ? it->byte : 0;
}

std::uint8_t cp437_upper(std::uint8_t c) {
  static constexpr std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 'a'; i <= 'z'; ++i) t[i] = static_cast<std::uint8_t>(i - 0x20);
    for (const auto& p : high_case) t[p.lower] = p.upper;
    return t;
  }();
  return table[c];
}

// Works by way of the code page: 0x00E9 (e acute) becomes byte 0x82, its capital 0x90, and so
// 0x00C9. Units outside the code page come back from the lookup as 0 and are returned unchanged,
// so their case still counts in comparisons.
std::uint16_t unicode_upper(std::uint16_t u) {
  if (u < 0x80) {
    return is_ascii_lower(static_cast<std::uint8_t>(u)) ? static_cast<std::uint16_t>(u - 0x20) : u;
  }
  const std::uint8_t c = unicode_to_cp437(u);
  if (c < 0x80) return u;
  return cp437_to_unicode(cp437_upper(c));
}

// Rotates the 8-bit sum right by one bit and adds the next byte, modulo 256. From a sum of 0x41,
// the byte 0x42 gives 0x80 + 0x20 + 0x42 = 0xE2. Exactly 11 bytes are read, padding included, with
// no terminator.
std::uint8_t short_name_checksum(const std::uint8_t* name11) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < od::entry_name_length; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) != 0 ? 0x80 : 0) + (sum >> 1) + name11[i]);
  }
  return sum;
}

// Splits one path component into its long form and its padded 8.3 form, and decides what must be
// stored. `out` is reset first, so nothing survives from an earlier use; after fat_invalid_name it
// may be partly filled and must not be used.
fat_result parse_name(std::string_view component, entry_name& out) {
  out = entry_name{};
  out.base.fill(' ');
  if (component == "." || component == "..") {
    out.dot = component.size() == 1;
    out.dot_dot = component.size() == 2;
    out.long_name.assign(component.begin(), component.end());
    std::memcpy(out.base.data(), component.data(), component.size());
    return fat_ok;
  }
  // "a.txt. " and "a.txt" thus name the same entry. A component of three or more dots ends up
  // empty here and is refused below.
  while (!component.empty() && (component.back() == ' ' || component.back() == '.')) {
    component.remove_suffix(1);
  }
  if (component.empty() || component.size() > od::long_max_units) return fat_invalid_name;
  for (const char ch : component) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (is_forbidden(c)) return fat_invalid_name;
    out.long_name.push_back(static_cast<char16_t>(cp437_to_unicode(c)));
  }

  std::string_view rest = component;
  // Leading dots go before the extension is looked for. Otherwise ".profile" would split into an
  // empty base and the extension "profile"; now it gives the base PROFILE and needs a tail.
  while (rest.front() == ' ' || rest.front() == '.') {
    rest.remove_prefix(1);  // the trimmed name is not all dots and spaces: this stops
    out.needs_tail = true;
  }
  // The last dot splits the name and make_part drops earlier ones: "archive.tar.gz" gives base
  // ARCHIVET and extension GZ. With no dot, rfind returns npos and substr takes the whole name as
  // the base.
  const std::size_t dot = rest.rfind('.');
  const std::string_view base = rest.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  const part_result b = make_part(base, 8, out.base.data());
  const part_result e = make_part(extension, 3, out.base.data() + 8);
  if (out.base[0] == od::entry_free_marker) out.base[0] = od::entry_e5_stand_in;

  out.needs_tail = out.needs_tail || b.lost || e.lost;
  // One flag per part can say "all lower case" but not a mixture. "readme.TXT" therefore needs
  // just the base flag, while "ReadMe" needs a long name, though no tail.
  out.needs_long =
      out.needs_tail || b.high || e.high || (b.lower && b.upper) || (e.lower && e.upper);
  if (!out.needs_long) {
    if (b.lower) out.case_flags |= od::case_lower_base;
    if (e.lower) out.case_flags |= od::case_lower_extension;
  }
  return fat_ok;
}

// Gives a key for comparing names without regard to case. Each unit maps to one unit, so the
// length does not change.
std::u16string fold_name(std::u16string_view name) {
  std::u16string key(name);
  for (auto& u : key) u = static_cast<char16_t>(unicode_upper(u));
  return key;
}

std::u16string short_name_text(const short_name& name, std::uint8_t case_flags) {
  std::u16string text;
  const auto put = [&](std::size_t i) {
    const std::uint8_t c = shown_byte(name, i, case_flags);
    // A stored control byte has no mapping; its raw value is kept so that no zero unit lands in
    // the text.
    const std::uint16_t u = cp437_to_unicode(c);
    text.push_back(static_cast<char16_t>(u != 0 ? u : c));
  };
  const std::size_t base = base_length(name);
  const std::size_t extension = extension_length(name);
  for (std::size_t i = 0; i < base; ++i) put(i);
  if (extension != 0) text.push_back(u'.');
  for (std::size_t i = 0; i < extension; ++i) put(8 + i);
  return text;
}

// Same layout as short_name_text, but the result stays in code page 437 bytes.
std::string short_name_display(const short_name& name, std::uint8_t case_flags) {
  std::string text;
  const std::size_t base = base_length(name);
  const std::size_t extension = extension_length(name);
  for (std::size_t i = 0; i < base; ++i)
    text.push_back(static_cast<char>(shown_byte(name, i, case_flags)));
  if (extension != 0) text.push_back('.');
  for (std::size_t i = 0; i < extension; ++i) {
    text.push_back(static_cast<char>(shown_byte(name, 8 + i, case_flags)));
  }
  return text;
}

short_name alias_for(const entry_name& name, std::uint32_t attempt) {
  char tail[16];
  std::size_t tail_length = 0;
  // Tries 6 to 99 use a hash of the long name, so that names sharing their first letters spread
  // out instead of competing for the same numbers; other tries use the plain decimal number.
  if (attempt >= 6 && attempt <= 99) {
    std::uint32_t h = attempt;
    // A 16-bit rotate right by one, plus the unit. Starting from try 6, the name "A" gives 3 +
    // 0x41 = 0x44 (the bit shifted out was 0), so the alias is "A~44". Seeding with the try number
    // varies the tail between tries.
    for (const char16_t u : name.long_name) h = ((h >> 1) + (h << 15) + u) & 0xFFFF;
    static constexpr char hex[] = "0123456789ABCDEF";
    char digits[4];
    std::size_t n = 0;
    do {
      digits[n++] = hex[h & 0xF];
      h >>= 4;
    } while (h != 0);
    tail[tail_length++] = '~';
    while (n > 0) tail[tail_length++] = digits[--n];
  } else {
    char digits[10];
    std::size_t n = 0;
    std::uint32_t v = attempt;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    tail[tail_length++] = '~';
    while (n > 0) tail[tail_length++] = digits[--n];
  }
  // Eight characters hold the longest tail this engine tries (about 65,700 tries) with room
  // for at least two characters of the base.
  tail_length = std::min<std::size_t>(tail_length, 8);
  short_name out = name.base;
  // A long base is cut to make room, a short one is followed directly by the tail: ARCHIVET
  // becomes ARCHIV~1 and AB becomes AB~1. The tail always ends within the first 8 bytes, so the
  // extension is untouched.
  const std::size_t keep = std::min(base_length(name.base), 8 - tail_length);
  std::memcpy(out.data() + keep, tail, tail_length);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(keep + tail_length), out.begin() + 8, ' ');
  return out;
}

// `order` counts from 1; 0 would wrap the unit offset below. `checksum` is that of the short name
// the long entries belong to, which is how readers match them.
void fill_long_entry(std::uint8_t* entry, std::u16string_view name, std::uint32_t order, bool last,
                     std::uint8_t checksum) {
  std::memset(entry, 0, od::entry_size);
  entry[od::long_order] = static_cast<std::uint8_t>(order | (last ? od::long_last_flag : 0));
  entry[od::entry_attributes] = od::attr_long_name;
  entry[od::long_type] = 0;
  entry[od::long_checksum] = checksum;
  crypto::put_le16(0, entry + od::long_cluster);
  const std::size_t first = (order - 1) * od::long_units_per_entry;
  for (std::size_t i = 0; i < od::long_units_per_entry; ++i) {
    // For a 20-unit name, order 2 holds units 13 to 19, then the zero, then five units of padding.
    // A 13-unit name fills its only entry and has no terminator.
    const std::size_t at = first + i;
    std::uint16_t u = 0xFFFF;  // padding after the terminating zero
    if (at < name.size()) {
      u = name[at];
    } else if (at == name.size()) {
      u = 0;
    }
    crypto::put_le16(u, entry + od::long_unit_offsets[i]);
  }
}

// Rounds up without counting a terminator: 13 units need one entry, 14 need two, and an empty name
// none.
std::uint32_t long_entry_count(std::u16string_view name) {
  return static_cast<std::uint32_t>((name.size() + od::long_units_per_entry - 1) /
                                    od::long_units_per_entry);
}

// Each entry goes to the place its order number gives, so entries may be taken in any sequence.
// Type, checksum and last flag are not looked at here.
bool take_long_entry(const std::uint8_t* entry, std::array<std::uint16_t, 260>& units) {
  const std::uint32_t order = entry[od::long_order] & od::long_order_mask;
  // The mask lets through values up to 63, but `units` has room for 20 entries of 13. Order 20
  // fills units 247 to 259, the end of the array.
  if (order == 0 || order > od::long_max_entries) return false;
  const std::size_t first = (order - 1) * od::long_units_per_entry;
  for (std::size_t i = 0; i < od::long_units_per_entry; ++i) {
    units[first + i] = crypto::get_le16(entry + od::long_unit_offsets[i]);
  }
  return true;
}

// All or nothing: on failure `out` holds an empty string, or is untouched if `out_size` is 0. The
// size includes the terminator, so 12 units need 13 bytes.
bool long_name_to_cp437(std::u16string_view name, char* out, std::size_t out_size) {
  if (out_size == 0) return false;
  if (name.size() >= out_size) {
    out[0] = '\0';
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::uint8_t c = unicode_to_cp437(name[i]);
    // A zero unit inside the name also ends up here, so a successful result has no embedded
    // terminator.
    if (c == 0) {
      out[0] = '\0';
      return false;
    }
    out[i] = static_cast<char>(c);
  }
  out[name.size()] = '\0';
  return true;
}

}  // namespace zq5::securedisk

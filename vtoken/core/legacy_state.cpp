// SPDX-License-Identifier: Apache-2.0
#include "core/legacy_state.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace zq5::vtoken {
namespace {

// Converts a token_content to one self-checking byte string and back. The layout is magic bytes, a
// format version, a run of tagged fields and a SHA-256 digest over everything before it.
// encode_content() writes the fields in a fixed order, while decode_content() takes them in any
// order, checking magic, digest and version before it reads a field. Both sides share the tag
// numbers and big-endian integers, so a change to one needs the matching change to the other.
constexpr std::uint8_t k_magic[8] = {'Z', 'Q', '5', 'V', 'T', 'O', 'K', 'N'};
constexpr std::uint32_t k_format_version = 1;
constexpr std::size_t k_digest_size = 32;

// These numbers are stored in the encoded data and also serve as bit positions in
// decode_content()'s seen mask, so existing values must stay put and new ones must be below 32.
enum tag : std::uint16_t {
  tag_manufacturer = 1,
  tag_issuer = 2,
  tag_label = 3,
  tag_serial = 4,
  tag_devauth_key = 5,
  tag_devauth_max_tries = 6,
  tag_devauth_tries_left = 7,
  tag_oem_area = 8,
  tag_fs_capacity = 9,
};

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_be32(std::span<const std::uint8_t> p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Writes a 2-byte tag, a 4-byte length and the value: the label "AB" becomes 00 03 00 00 00 02 41
// 42.
void put_field(std::vector<std::uint8_t>& out, tag t, std::span<const std::uint8_t> value) {
  put_be16(out, t);
  put_be32(out, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool sha256(std::span<const std::uint8_t> data, std::uint8_t out[k_digest_size]) {
  unsigned int length = 0;
  return EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) == 1 &&
         length == k_digest_size;
}

// Returns false so that callers can report and leave in one statement; a null error pointer just
// drops the text.
bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

}  // namespace

std::vector<std::uint8_t> encode_content(const token_content& c) {
  std::vector<std::uint8_t> out(std::begin(k_magic), std::end(k_magic));
  put_be32(out, k_format_version);
  put_field(out, tag_manufacturer, bytes_of(c.manufacturer));
  put_field(out, tag_issuer, bytes_of(c.issuer));
  put_field(out, tag_label, bytes_of(c.label));
  put_field(out, tag_serial, bytes_of(c.serial));
  put_field(out, tag_devauth_key, c.devauth_key);
  const std::uint8_t max_tries = c.devauth_max_tries;
  const std::uint8_t tries_left = c.devauth_tries_left;
  put_field(out, tag_devauth_max_tries, {&max_tries, 1});
  put_field(out, tag_devauth_tries_left, {&tries_left, 1});
  put_field(out, tag_oem_area, c.oem_area);
  std::vector<std::uint8_t> capacity;
  put_be32(capacity, c.fs_capacity);
  put_field(out, tag_fs_capacity, capacity);
  std::uint8_t digest[k_digest_size] = {};
  sha256(out, digest);
  out.insert(out.end(), digest, digest + k_digest_size);
  return out;
}

bool decode_content(std::span<const std::uint8_t> bytes, token_content& out, std::string* error) {
  // The head is 8 magic bytes plus 4 version bytes, so anything under 44 bytes with the digest is
  // refused. Testing the size first keeps the magic comparison and the subtraction for body in
  // range.
  constexpr std::size_t head = sizeof k_magic + 4;
  if (bytes.size() < head + k_digest_size || !std::equal(k_magic, k_magic + 8, bytes.begin()))
    return fail(error, "not a token state file");
  const std::span<const std::uint8_t> body = bytes.first(bytes.size() - k_digest_size);
  std::uint8_t digest[k_digest_size];
  if (!sha256(body, digest) || !std::equal(digest, digest + k_digest_size, body.end()))
    return fail(error, "checksum mismatch (file damaged)");
  // Tested after the digest, so a damaged version number is reported as damage and not as an
  // unsupported format.
  if (get_be32(bytes.subspan(8, 4)) != k_format_version)
    return fail(error, "unsupported state format version");

  // Fields collect in a local copy, so out keeps its old content whenever decoding fails.
  token_content c;
  unsigned seen = 0;
  std::span<const std::uint8_t> rest = body.subspan(head);
  while (!rest.empty()) {
    if (rest.size() < 6) return fail(error, "truncated field header");
    const auto t = static_cast<std::uint16_t>(rest[0] << 8 | rest[1]);
    const std::uint32_t length = get_be32(rest.subspan(2, 4));
    // Compares with what remains after the 6-byte header instead of adding to length, which could
    // wrap where size_t is 32 bits. The header check above keeps the subtraction from going below
    // zero.
    if (length > rest.size() - 6) return fail(error, "field runs past the end");
    const std::span<const std::uint8_t> v = rest.subspan(6, length);
    // Steps past the field before its tag is looked at, so even an ignored field moves the loop
    // forward.
    rest = rest.subspan(6 + length);
    const std::string text(v.begin(), v.end());
    switch (t) {
      case tag_manufacturer:
      case tag_issuer:
        if (v.size() > k_name_field_size) return fail(error, "name field too long");
        (t == tag_manufacturer ? c.manufacturer : c.issuer) = text;
        break;
      case tag_label:
      case tag_serial:
        if (v.size() > k_text_field_size) return fail(error, "label or serial too long");
        (t == tag_label ? c.label : c.serial) = text;
        break;
      case tag_devauth_key:
        if (v.size() != c.devauth_key.size()) return fail(error, "bad device key length");
        std::copy(v.begin(), v.end(), c.devauth_key.begin());
        break;
      case tag_devauth_max_tries:
      case tag_devauth_tries_left:
        if (v.size() != 1) return fail(error, "bad retry counter");
        (t == tag_devauth_max_tries ? c.devauth_max_tries : c.devauth_tries_left) = v[0];
        break;
      case tag_oem_area:
        if (v.size() != k_oem_area_size) return fail(error, "bad OEM area size");
        c.oem_area.assign(v.begin(), v.end());
        break;
      case tag_fs_capacity:
        if (v.size() != 4) return fail(error, "bad capacity field");
        c.fs_capacity = get_be32(v);
        break;
      default:
        // This continues the while loop and skips the seen update below, where shifting by a tag
        // of 32 or more would be undefined.
        continue;  // a field of a newer version
    }
    // A repeated tag sets the same bit again, and its last value wins.
    seen |= 1u << t;
  }
  // Tags 1 to 9 give the mask 0x3FE; a single absent field fails the decode.
  constexpr unsigned required = (1u << tag_manufacturer) | (1u << tag_issuer) | (1u << tag_label) |
                                (1u << tag_serial) | (1u << tag_devauth_key) |
                                (1u << tag_devauth_max_tries) | (1u << tag_devauth_tries_left) |
                                (1u << tag_oem_area) | (1u << tag_fs_capacity);
  if ((seen & required) != required) return fail(error, "missing fields");
  // Checked only after the loop, because the two counters may arrive in either order. A maximum of
  // 10 accepts 0 to 10 tries left and refuses 11.
  if (c.devauth_max_tries == 0 || c.devauth_max_tries > 15 ||
      c.devauth_tries_left > c.devauth_max_tries)
    return fail(error, "retry counter out of range");
  out = std::move(c);
  return true;
}

}  // namespace zq5::vtoken

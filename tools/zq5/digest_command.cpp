// SPDX-License-Identifier: Apache-2.0
// zq5 digest: a file or stdin hashed on the token (SM3, SHA-1, SHA-256). With --pubkey (and
// --sm2-id, default 1234567812345678) the SM3 hash is the SM2 signature digest SM3(Z || M).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "container_access.h"
#include "output.h"
#include "skf_library.h"
#include "token_status.h"

namespace zq5::cli {

namespace {

// The default signer ID of GM/T 0009.
constexpr std::string_view k_default_id = "1234567812345678";
// Applied to the ID in bytes, and checked before the input file or the token is opened.
constexpr std::size_t k_max_id = 830;
constexpr std::size_t k_chunk = std::size_t{64} * 1024;
// Upper bound passed to read_input for the key file, whichever of the accepted forms it holds.
constexpr std::size_t k_max_key_file = 4096;

// Filled by the option parser and read by run_digest. The ID is optional rather than defaulted, so
// that run_digest can tell an ID the user gave from the default and refuse one given without a
// key. An empty pubkey means a plain digest; an empty path means stdin.
struct digest_request {
  std::string algorithm = "sm3";
  std::string path;
  std::optional<std::string> id;
  std::string pubkey;
};

// Pairs digits through `half`, which holds the high digit until the low one arrives and is -1
// between bytes: for "4a" it becomes 4, then 4 << 4 | 10 gives 0x4a. Whitespace and colons may
// stand anywhere, even inside a pair. Any other character yields nullopt, which is also how
// read_public_key tells hex text from DER.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int half = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ':') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(half << 4 | v));
      half = -1;
    }
  }
  // An odd number of digits leaves a high digit waiting, so the text is not whole bytes.
  if (half >= 0) return std::nullopt;
  return out;
}

// Gathers six bits per character and writes three bytes after every fourth. "TWFu" has the values
// 19, 22, 5 and 46, which give 4D 61 6E. Line breaks and padding are skipped, so the length of the
// last group is known from `count` alone.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == '=') continue;
    // The length 64 keeps the array's terminating NUL out of the search, so a NUL byte in the text
    // is rejected instead of matching index 64.
    const char* at = std::char_traits<char>::find(k_alphabet, 64, c);
    if (at == nullptr) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(at - k_alphabet);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two characters carry 12 bits, one byte and 4 spare bits: "TQ==" gives 19 << 6 | 16 = 1232, and
  // 1232 >> 4 is 0x4D. Three characters carry 18 bits, two bytes and 2 spare bits, hence the
  // shifts by 10 and 2 below.
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

// The public point from a PEM or DER SubjectPublicKeyInfo (its key ends the structure: a BIT
// STRING 03 42 00 04 X Y), or from hex text of X || Y with or without the leading 04.
std::optional<ECCPUBLICKEYBLOB> read_public_key(const std::vector<std::uint8_t>& file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  // Set only for the PEM and DER forms, which still need the point cut from their end; the hex
  // form fills `point` directly.
  std::optional<std::vector<std::uint8_t>> bytes;
  constexpr std::string_view k_begin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view k_end = "-----END PUBLIC KEY-----";
  const std::size_t begin = text.find(k_begin);
  std::vector<std::uint8_t> point;
  if (begin != std::string_view::npos) {
    const std::size_t end = text.find(k_end, begin);
    if (end == std::string_view::npos) return std::nullopt;
    bytes = from_base64(text.substr(begin + k_begin.size(), end - begin - k_begin.size()));
  } else if (auto hex = from_hex(text); hex && (hex->size() == 64 || hex->size() == 65)) {
    point = *hex;
  } else {
    // Neither PEM nor hex of the right length, so the file is taken as DER. A DER key does not
    // pass as hex: it starts with 30 59, the characters "0Y", and Y is no hex digit.
    bytes = file;
  }
  if (bytes) {
    // The last 68 bytes are the BIT STRING: tag 03, length 0x42 = 66, the unused-bits byte 00,
    // then the 65 bytes 04 X Y. Matching from the end avoids parsing the algorithm fields before
    // it.
    if (bytes->size() < 68) return std::nullopt;
    const std::uint8_t* tail = bytes->data() + bytes->size() - 68;
    if (tail[0] != 0x03 || tail[1] != 0x42 || tail[2] != 0x00) return std::nullopt;
    point.assign(tail + 3, tail + 68);
  }
  // Both routes meet here. A 65-byte point must carry the uncompressed marker 04, which is dropped
  // so that X starts at offset 0 and Y at 32.
  if (point.size() == 65) {
    if (point[0] != 0x04) return std::nullopt;
    point.erase(point.begin());
  }
  if (point.size() != 64) return std::nullopt;
  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  // The coordinate fields are 64 bytes wide and hold big-endian numbers, so a 256-bit value goes
  // in the last 32 bytes; key{} has already zeroed the first 32.
  std::memcpy(key.XCoordinate + 32, point.data(), 32);
  std::memcpy(key.YCoordinate + 32, point.data() + 32, 32);
  return key;
}

// Closes the digest handle on every path.
class digest_handle {
 public:
  ~digest_handle() {
    // The handle stays null until DigestInit fills it in, so an early return before that closes
    // nothing.
    if (handle != nullptr) static_cast<void>(skf().CloseHandle(handle));
  }
  HANDLE handle = nullptr;
};

// Checks run from cheapest to dearest: options and key file first, then the input file, then the
// library and token. A usage mistake or a missing file is therefore reported without a token
// present.
int run_digest(const global_options& options, digest_request& r) {
  static const std::map<std::string, ULONG> k_algorithms = {
      {"sm3", SGD_SM3}, {"sha1", SGD_SHA1}, {"sha256", SGD_SHA256}};
  // at() throws for an unknown name, so these keys must cover the names that add_digest_command
  // lets through.
  const ULONG alg = k_algorithms.at(r.algorithm);
  std::optional<ECCPUBLICKEYBLOB> key;
  // A local, writable copy, because DigestInit takes the ID through a non-const pointer.
  std::string id(r.id.value_or(std::string(k_default_id)));
  if (!r.pubkey.empty()) {
    if (alg != SGD_SM3) {
      return fail(options, exit_usage, status_usage, "--pubkey goes with the SM3 digest only");
    }
    std::vector<std::uint8_t> file;
    int exit = exit_ok;
    if (!read_input(options, r.pubkey, k_max_key_file, file, exit)) return exit;
    key = read_public_key(file);
    if (!key) {
      return fail(options, exit_usage, status_usage,
                  r.pubkey + " holds no SM2 public key (PEM, DER or hex X||Y)");
    }
    if (id.size() > k_max_id) {
      return fail(options, exit_usage, status_usage, "an SM2 ID is at most 830 bytes");
    }
  } else if (r.id) {
    return fail(options, exit_usage, status_usage, "--sm2-id needs --pubkey");
  }
  const bool from_stdin = r.path.empty() || r.path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(options, exit_io, status_io,
                fmt::format("cannot read {}: {}", r.path, std::strerror(errno)));
  }
  // Closes a file opened here on every return below, but leaves stdin open, since this function
  // did not open it.
  struct fd_closer {
    int fd;
    bool owned;
    ~fd_closer() {
      if (owned) ::close(fd);
    }
  } closer{fd, !from_stdin};
  if (!require_library(options)) return exit_failed;
  const token_connection connection(options, token_access::reads);
  if (connection.handle() == nullptr) return connection.exit();
  // Declared after the connection, so it is destroyed first and the digest handle is closed while
  // the connection still exists.
  digest_handle h;
  // With a key, the token also gets the point and the ID from which Z is derived; the loop below
  // feeds only M. Without one, all three arguments are null or zero and the digest is plain.
  ULONG status = skf().DigestInit(connection.handle(), alg, key ? &*key : nullptr,
                                  key ? reinterpret_cast<unsigned char*>(id.data()) : nullptr,
                                  key ? static_cast<ULONG>(id.size()) : 0, &h.handle);
  const std::string what =
      fmt::format("hashing {} on {}", from_stdin ? "stdin" : r.path, connection.serial());
  if (status != SAR_OK) return report_failure(options, what, status);
  std::vector<std::uint8_t> chunk(k_chunk);
  for (;;) {
    // Short reads, usual on pipes, need no special care: exactly the n bytes received are passed
    // on. An interrupted read is retried, and 0 ends the input, so an empty file reaches
    // DigestFinal without any update.
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(options, exit_io, status_io,
                  "cannot read " + (from_stdin ? std::string("stdin") : r.path));
    }
    if (n == 0) break;
    status = skf().DigestUpdate(h.handle, chunk.data(), static_cast<ULONG>(n));
    if (status != SAR_OK) return report_failure(options, what, status);
  }
  std::vector<std::uint8_t> hash(64);
  // Goes in as the buffer's capacity and comes back as the digest's length, 20 bytes for SHA-1 and
  // 32 for the other two; the resize then drops the unused tail.
  auto length = static_cast<ULONG>(hash.size());
  status = skf().DigestFinal(h.handle, hash.data(), &length);
  if (status != SAR_OK) return report_failure(options, what, status);
  hash.resize(length);
  std::string hex;
  for (const std::uint8_t b : hash) hex += fmt::format("{:02x}", b);
  const std::string name = from_stdin ? "-" : r.path;
  if (options.json) {
    auto object = result_object(true, "SAR_OK").str("algorithm", r.algorithm).str("file", name);
    // Reported only when it went into the hash, including when it is the default.
    if (key) object.str("sm2_id", id);
    emit(object.str("digest", hex));
  } else {
    // Digest, two spaces, name: the layout of sha256sum, with "-" for stdin.
    fmt::print("{}  {}\n", hex, name);
  }
  return exit_ok;
}

}  // namespace

void add_digest_command(CLI::App& app, command_table& table, const global_options& options) {
  // The parser writes into this object after the function has returned, so it is shared with the
  // action, which keeps it alive. The global options are held by reference and must outlive the
  // command table.
  auto r = std::make_shared<digest_request>();
  auto* command = app.add_subcommand(
      "digest",
      "Hash a file or stdin on the token: SM3, SHA-1 or SHA-256, or the SM2 signature "
      "digest with --pubkey");
  command->add_option("file", r->path, "The file to hash; stdin when none or -");
  command->add_option("-a,--alg", r->algorithm, "sm3, sha1 or sha256")
      ->check(CLI::IsMember({"sm3", "sha1", "sha256"}))
      ->capture_default_str();
  command->add_option("--pubkey", r->pubkey,
                      "The signer's SM2 public key (PEM or DER SubjectPublicKeyInfo, or hex "
                      "X||Y): the digest becomes SM3(Z || M)");
  command->add_option("--sm2-id", r->id,
                      "The signer's ID for Z (default 1234567812345678, at most 830 bytes)");
  table.add(command, [&options, r] { return run_digest(options, *r); });
}

}  // namespace zq5::cli

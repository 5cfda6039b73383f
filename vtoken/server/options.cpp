// SPDX-License-Identifier: Apache-2.0
#include "server/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/private_files.h"
#include "core/store.h"
#include "server/token_directory.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::vtoken {
namespace {

// The text splits at its first dot and both halves must be consumed to their ends: "1.82" gives 1
// and 82, while "1.2.3" fails because the second number stops at the next dot. The minor part is a
// plain integer, so "2.5" means minor 5, not 50. major and minor stay untouched on failure.
bool parse_version(const std::string& text, std::uint8_t& major, std::uint8_t& minor) {
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  unsigned a = 0;
  unsigned b = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto r1 = std::from_chars(begin, begin + dot, a);
  auto r2 = std::from_chars(begin + dot + 1, end, b);
  // from_chars reports an empty half or an overflow through ec, and a sign or a space also stops
  // it. The limit of 255 keeps the casts below from cutting off bits.
  if (r1.ec != std::errc() || r1.ptr != begin + dot || r2.ec != std::errc() || r2.ptr != end ||
      dot == 0 || a > 255 || b > 255)
    return false;
  major = static_cast<std::uint8_t>(a);
  minor = static_cast<std::uint8_t>(b);
  return true;
}

// Takes exactly 32 characters with no separators or surrounding space, two per byte, so "a5" at
// the start makes key[0] 165. On a bad digit the bytes before it are already written, so the
// caller must not use key after false.
bool parse_key(const std::string& text, std::array<std::uint8_t, 16>& key) {
  if (text.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    auto r = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, v, 16);
    // A pair such as "0x" or "1g" parses one digit and stops early without an error code; the
    // pointer comparison is what rejects it.
    if (r.ec != std::errc() || r.ptr != text.data() + 2 * i + 2) return false;
    key[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  // Blank text must leave here, because the length computed below needs at least one character
  // that is not a space. For " ab\n" first is 1 and the last match is 2, giving a length of 2.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The copy the kernel shows other users in /proc/<pid>/cmdline is this memory.
void scrub_key_arguments(int argc, char** argv) {
  static constexpr std::string_view k_option = "--devauth-key";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    char* value = nullptr;
    if (arg == k_option && i + 1 < argc) {
      // Stepping i onto the value also keeps the loop from examining that value as an option of
      // its own.
      value = argv[++i];
    } else if (arg.starts_with(k_option) && arg.size() > k_option.size() &&
               arg[k_option.size()] == '=') {
      // Handles the --devauth-key=HEX spelling. The test for '=' right after the name keeps
      // --devauth-key-file, which shares the prefix, from having its path overwritten.
      value = argv[i] + k_option.size() + 1;
    }
    // Writes exactly the existing length, so the terminating zero and the neighbouring arguments
    // stay intact.
    if (value != nullptr) std::memset(value, 'x', std::strlen(value));
  }
}

}  // namespace

bool read_key_file(const std::string& path, std::array<std::uint8_t, 16>& key, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "key file " + path + ": " + why;
    return false;
  };
  // Non-blocking: a FIFO in the file's place must not hang the start.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  struct stat st {};
  // Type and mode are taken from the open descriptor, not from the path, so they describe the very
  // file that is read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  // Only read and write bits count: mode 0640 is refused, while 0710 passes.
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    static_cast<void>(
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777)));
    return fail(std::string("group or others can read or write it (mode ") + mode +
                "); refused, chmod 600 it");
  }
  // One byte more than the 256 accepted, so that a file that is too long shows itself by filling
  // the buffer. White space around the key counts towards that limit.
  char buffer[257];
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    // Leaving on a full buffer also keeps the next read from asking for zero bytes, which would
    // return 0 and look like the end of the file.
    if (length == sizeof buffer) return fail("too long for a key");
  }
  const std::string text = trimmed(std::string(buffer, length));
  if (!parse_key(text, key)) return fail("does not hold a key of 32 hex digits");
  return true;
}

bool valid_serial(const std::string& serial) {
  if (serial.empty() || serial.size() > k_text_field_size) return false;
  for (const char ch : serial) {
    const auto c = static_cast<unsigned char>(ch);
    // isalnum needs a value in unsigned char range, and the test against 0x80 keeps letters of the
    // current locale out. With '/' and '.' rejected too, a serial cannot lead out of the directory
    // its socket is put in.
    if (!(c < 0x80 && std::isalnum(c)) && ch != '-' && ch != '_') return false;
  }
  return true;
}

int parse_options(int argc, char** argv, server_options& out) {
  CLI::App app{"zq5-vtoken: a virtual Q5 token on a local socket"};
  const char* env_dir = std::getenv(k_dir_variable);
  if (env_dir != nullptr && *env_dir != '\0') {
    out.dir = env_dir;
  } else {
    token_directory_choice choice = default_token_directory();
    out.dir = std::move(choice.path);
    out.dir_notice = std::move(choice.notice);
    out.dir_defaulted = true;
  }
  out.serial = "Q5V" + std::to_string(::getpid());

  std::string state_dir;
  std::string label;
  std::string oem_label;
  std::string hw_version;
  std::string fw_version;
  std::string key_hex;
  std::string key_file;
  auto* dir_opt =
      app.add_option("--dir", out.dir,
                     "virtual token directory, created 0700 when missing; refused unless this "
                     "user owns it and nobody else can write it (default: $ZQ5_VTOKEN_DIR, else "
                     "$XDG_RUNTIME_DIR/zq5-vtoken, else /tmp/zq5-vtoken-<uid>, or when someone "
                     "else has that name $XDG_CACHE_HOME/zq5-vtoken, else ~/.cache/zq5-vtoken)")
          ->type_name("DIR");
  auto* serial = app.add_option("--serial", out.serial, "serial number (letters, digits, '-', '_')")
                     ->check([](const std::string& s) {
                       return valid_serial(s) ? std::string()
                                              : std::string(
                                                    "serial number must be 1 to 32 "
                                                    "letters, digits, '-' or '_'");
                     });
  auto* state = app.add_option("--state", state_dir,
                               "state directory (token survives restarts); refused unless this "
                               "user owns it and nobody "
                               "else can write it")
                    ->type_name("DIR");
  bool memory_only = false;
  auto* memory = app.add_flag("--memory", memory_only, "keep the token in memory only (default)");
  state->excludes(memory);
  // The label the library can set and read back whole: its field keeps a zero byte after it.
  static const std::string label_limit = "1 to " + std::to_string(ZQ5_LABEL_MAX_BYTES) + " bytes";
  auto* label_opt =
      app.add_option("--label", label, "token label for new state (" + label_limit + ")")
          ->check(CLI::Validator(
              [](const std::string& s) {
                return s.empty() || s.size() > ZQ5_LABEL_MAX_BYTES
                           ? "a label is " + label_limit + "; this one has " +
                                 std::to_string(s.size()) + " bytes"
                           : std::string();
              },
              ""));
  auto* oem_opt =
      app.add_option("--oem-label", oem_label, "OEM label for new state (at most 128 bytes)")
          ->check(CLI::Validator(
              [](const std::string& s) {
                return s.size() > k_oem_label_size ? std::string("OEM label is at most 128 bytes")
                                                   : std::string();
              },
              ""));
  auto* hw_opt =
      app.add_option("--hw-version", hw_version, "hardware version MAJOR.MINOR (default 2.0)");
  auto* fw_opt = app.add_option("--firmware", fw_version,
                                "firmware version MAJOR.MINOR (default 2.0; below 1.82 the token "
                                "does not compute the SM2 identity digest)");
  app.add_option("--max-buffer", out.max_buffer, "maximum command buffer in bytes (default 2048)")
      ->check(CLI::Range(64, 65535));
  app.add_option("--max-transfer", out.max_transfer,
                 "maximum transfer reported to the F9 query (default 32768)")
      ->check(CLI::Range(512, 262144));
  app.add_flag("--rsa-key-pool", out.rsa_key_pool,
               "hand out RSA key pairs from a built-in pool of published test keys instead of "
               "generating them (fast; for tests only)");
  app.add_option("--list-page", out.list_page,
                 "names per page of the application and file lists; more follow with status "
                 "6A9E (default 16)")
      ->check(CLI::Range(1, 1024));
  auto* key_opt = app.add_option("--devauth-key", key_hex,
                                 "device authentication key for a new state, 32 hex digits; other "
                                 "users can see the command "
                                 "line: prefer $ZQ5_VTOKEN_DEVAUTH_KEY or --devauth-key-file")
                      ->type_name("HEX");
  auto* key_file_opt = app.add_option("--devauth-key-file", key_file,
                                      "read the device authentication key for a new state from "
                                      "FILE, a regular file that group and others cannot read")
                           ->type_name("FILE");
  key_opt->excludes(key_file_opt);
  auto* trace = app.add_option("--trace", out.trace_file,
                               "trace every APDU and answer in hex, key material and PIN blocks "
                               "masked (to FILE, created 0600, default stderr); an existing FILE "
                               "must be this user's and closed to group and others")
                    ->expected(0, 1)
                    ->type_name("[FILE]");
  app.add_flag("--trace-secrets", out.trace_secrets,
               "write key material and PIN blocks into the trace unmasked; "
               "only with --trace FILE (a 0600 file)");
  app.add_option("--drop-answer", out.drop_answer,
                 "leave the first answer read of APDU N without a reply (the answer is kept for "
                 "the next read)")
      ->check(CLI::PositiveNumber);
  app.add_option("--corrupt-answer", out.corrupt_answer,
                 "spoil the first byte of the answer frame of APDU N")
      ->check(CLI::PositiveNumber);
  app.add_option("--delay-ms", out.delay_ms, "delay every reply by MS milliseconds");
  app.add_option("--unplug-after", out.unplug_after_ms,
                 "MS milliseconds after it is ready, withdraw socket and .info and cut off every "
                 "host (an unplug; the process stays, and prints \"unplugged\")")
      ->check(CLI::PositiveNumber)
      ->type_name("MS");
  app.add_option("--replug-after", out.replug_after_ms,
                 "MS milliseconds after an unplug, announce the token again (it prints \"ready "
                 "<socket>\" again); with --unplug-after the token keeps coming and going")
      ->check(CLI::PositiveNumber)
      ->type_name("MS");
  app.add_option("--vanish-after", out.vanish_after,
                 "on receiving APDU N: remove socket and .info, disconnect, exit 0")
      ->check(CLI::PositiveNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    scrub_key_arguments(argc, argv);
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  scrub_key_arguments(argc, argv);

  if (dir_opt->count() > 0) {
    out.dir_defaulted = false;
    out.dir_notice.clear();
  }
  out.serial_given = serial->count() > 0;
  if (state->count() > 0) out.state_dir = state_dir;
  if (label_opt->count() > 0) out.label = label;
  if (oem_opt->count() > 0) out.oem_label = oem_label;
  if (hw_opt->count() > 0 && !parse_version(hw_version, out.hw_major, out.hw_minor)) {
    (void)std::fprintf(stderr, "zq5-vtoken: --hw-version wants MAJOR.MINOR, each 0 to 255\n");
    return 2;
  }
  if (fw_opt->count() > 0 && !parse_version(fw_version, out.fw_major, out.fw_minor)) {
    (void)std::fprintf(stderr, "zq5-vtoken: --firmware wants MAJOR.MINOR, each 0 to 255\n");
    return 2;
  }
  std::array<std::uint8_t, 16> key{};
  const char* env_key = std::getenv(k_key_variable);
  if (key_opt->count() > 0) {
    static_cast<void>(
        std::fprintf(stderr,
                     "zq5-vtoken: warning: --devauth-key shows the key to every user of this "
                     "machine; use %s or --devauth-key-file\n",
                     k_key_variable));
    if (!parse_key(key_hex, key)) {
      (void)std::fprintf(stderr, "zq5-vtoken: --devauth-key wants 32 hex digits (16 bytes)\n");
      return 2;
    }
    out.devauth_key_source = key_source::command_line;
  } else if (key_file_opt->count() > 0) {
    std::string why;
    if (!read_key_file(key_file, key, &why)) {
      static_cast<void>(std::fprintf(stderr, "zq5-vtoken: %s\n", why.c_str()));
      return 2;
    }
    out.devauth_key_source = key_source::file;
  } else if (env_key != nullptr && *env_key != '\0') {
    if (!parse_key(trimmed(env_key), key)) {
      static_cast<void>(
          std::fprintf(stderr, "zq5-vtoken: %s wants 32 hex digits (16 bytes)\n", k_key_variable));
      return 2;
    }
    out.devauth_key_source = key_source::environment;
  }
  if (out.devauth_key_source != key_source::none) out.devauth_key = key;

  out.trace = trace->count() > 0;
  if (out.trace_file == "-") out.trace_file.clear();
  if (out.trace_secrets && (!out.trace || out.trace_file.empty())) {
    static_cast<void>(
        std::fprintf(stderr,
                     "zq5-vtoken: --trace-secrets writes secrets only to a trace file: give "
                     "--trace FILE\n"));
    return 2;
  }
  return -1;
}

}  // namespace zq5::vtoken

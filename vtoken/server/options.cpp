// SPDX-License-Identifier: Apache-2.0
#include "server/options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "core/store.h"

namespace zq5::vtoken {
namespace {

bool parse_version(const std::string& text, std::uint8_t& major, std::uint8_t& minor) {
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  unsigned a = 0;
  unsigned b = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto r1 = std::from_chars(begin, begin + dot, a);
  auto r2 = std::from_chars(begin + dot + 1, end, b);
  if (r1.ec != std::errc() || r1.ptr != begin + dot || r2.ec != std::errc() || r2.ptr != end ||
      dot == 0 || a > 255 || b > 255)
    return false;
  major = static_cast<std::uint8_t>(a);
  minor = static_cast<std::uint8_t>(b);
  return true;
}

bool parse_key(const std::string& text, std::array<std::uint8_t, 16>& key) {
  if (text.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    auto r = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + 2 * i + 2) return false;
    key[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

}  // namespace

bool valid_serial(const std::string& serial) {
  if (serial.empty() || serial.size() > k_text_field_size) return false;
  for (const char ch : serial) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c < 0x80 && std::isalnum(c)) && ch != '-' && ch != '_') return false;
  }
  return true;
}

int parse_options(int argc, char** argv, server_options& out) {
  CLI::App app{"zq5-vtoken: a virtual Q5 token on a local socket"};
  const char* env_dir = std::getenv("ZQ5_VTOKEN_DIR");
  out.dir = env_dir != nullptr && *env_dir != '\0' ? env_dir : "/tmp/zq5-vtoken";
  out.serial = "Q5V" + std::to_string(::getpid());

  std::string state_dir;
  std::string label;
  std::string oem_label;
  std::string hw_version;
  std::string key_hex;
  app.add_option("--dir", out.dir,
                 "virtual token directory (default: $ZQ5_VTOKEN_DIR, else /tmp/zq5-vtoken)");
  auto* serial = app.add_option("--serial", out.serial, "serial number (letters, digits, '-', '_')")
                     ->check([](const std::string& s) {
                       return valid_serial(s) ? std::string()
                                              : std::string(
                                                    "serial number must be 1 to 32 "
                                                    "letters, digits, '-' or '_'");
                     });
  auto* state = app.add_option("--state", state_dir, "state directory (token survives restarts)");
  bool memory_only = false;
  auto* memory = app.add_flag("--memory", memory_only, "keep the token in memory only (default)");
  state->excludes(memory);
  auto* label_opt = app.add_option("--label", label, "token label for new state (at most 32 bytes)")
                        ->check(CLI::Validator(
                            [](const std::string& s) {
                              return s.empty() || s.size() > k_text_field_size
                                         ? std::string("label must be 1 to 32 bytes")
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
  app.add_option("--max-buffer", out.max_buffer, "maximum command buffer in bytes (default 2048)")
      ->check(CLI::Range(64, 65535));
  app.add_option("--max-transfer", out.max_transfer,
                 "maximum transfer reported to the F9 query (default 32768)")
      ->check(CLI::Range(512, 262144));
  auto* key_opt = app.add_option("--devauth-key", key_hex,
                                 "device authentication key, 32 hex digits (only for new state)");
  auto* trace = app.add_option("--trace", out.trace_file,
                               "trace every APDU and answer in hex (to FILE, default stderr)")
                    ->expected(0, 1)
                    ->type_name("[FILE]");
  app.add_option("--drop-answer", out.drop_answer, "never reply to the answer read of APDU N")
      ->check(CLI::PositiveNumber);
  app.add_option("--corrupt-answer", out.corrupt_answer,
                 "spoil the first byte of the answer frame of APDU N")
      ->check(CLI::PositiveNumber);
  app.add_option("--delay-ms", out.delay_ms, "delay every reply by MS milliseconds");
  app.add_option("--vanish-after", out.vanish_after,
                 "on receiving APDU N: remove socket and .info, disconnect, exit 0")
      ->check(CLI::PositiveNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  out.serial_given = serial->count() > 0;
  if (state->count() > 0) out.state_dir = state_dir;
  if (label_opt->count() > 0) out.label = label;
  if (oem_opt->count() > 0) out.oem_label = oem_label;
  if (hw_opt->count() > 0 && !parse_version(hw_version, out.hw_major, out.hw_minor)) {
    (void)std::fprintf(stderr, "zq5-vtoken: --hw-version wants MAJOR.MINOR, each 0 to 255\n");
    return 2;
  }
  if (key_opt->count() > 0) {
    std::array<std::uint8_t, 16> key{};
    if (!parse_key(key_hex, key)) {
      (void)std::fprintf(stderr, "zq5-vtoken: --devauth-key wants 32 hex digits (16 bytes)\n");
      return 2;
    }
    out.devauth_key = key;
  }
  out.trace = trace->count() > 0;
  if (out.trace_file == "-") out.trace_file.clear();
  return -1;
}

}  // namespace zq5::vtoken

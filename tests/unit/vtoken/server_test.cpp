// SPDX-License-Identifier: Apache-2.0
// The options of zq5-vtoken (directory default, key sources) and its trace masking, in-process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/options.h"
#include "server/trace.h"
#include "test_util.h"

namespace zq5::vtoken {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::pattern;

// Two digits per byte, high half first, upper case and without separators: 0x3C gives "3C".
// Expected trace lines are built with this and compared as whole strings, so case and spacing have
// to match what trace_line() writes.
std::string hex(const bytes& data) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : data) {
    text += k_hex[b >> 4];
    text += k_hex[b & 0x0F];
  }
  return text;
}

// Lets a table row put an APDU together from a literal header, a key and a tail. The parts keep
// their order and an empty part adds nothing.
bytes join(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sets (or with nullopt removes) an environment variable for one scope.
class scoped_env {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv() may no longer be valid after setenv(). The name is kept as a bare pointer, so it has
  // to outlive the object; the tests pass constants.
  scoped_env(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string is set as an empty value and is not the same as nullopt. The tables depend
    // on that difference, for example "empty runtime directory" beside "no runtime directory".
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind empty. Two objects in
  // one scope are undone in reverse order, so even nested changes of the same name would end at
  // the first value.
  ~scoped_env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Outcome of one parse_options() call. In these tests rc is -1 where the options were accepted and
// 2 where they were refused; the initial 0 is neither, so it cannot pass for a result.
struct parse_result {
  int rc = 0;
  server_options options;
  std::string error_text;
  std::vector<std::string> argv_after;  // argv as the process shows it afterwards
};

// Runs parse_options() on a writable argv. The pointers lead into the strings of argv_after, so
// whatever the parser overwrites in place can be seen there by the caller.
parse_result parse(const std::vector<std::string>& args) {
  parse_result r;
  r.argv_after = {"zq5-vtoken"};
  r.argv_after.insert(r.argv_after.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after the vector has its final size. Growing it later could move the
  // strings, and short ones keep their characters inside the string object, so argv would dangle.
  for (std::string& a : r.argv_after) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStderr();
  // The closing null pointer is in the vector but does not count in argc: {"--dir", "/opt/t"}
  // makes four entries with the program name and the null, and argc is 3.
  r.rc = parse_options(static_cast<int>(argv.size() - 1), argv.data(), r.options);
  // This also ends the capture, so it has to follow the call on every path; a second capture
  // cannot begin while one is running.
  r.error_text = ::testing::internal::GetCapturedStderr();
  return r;
}

// Pins the order of the sources: --dir, then ZQ5_VTOKEN_DIR, then XDG_RUNTIME_DIR with
// "/zq5-vtoken" added, then a directory in /tmp. An empty setting counts as none, and a relative
// runtime directory is passed over instead of being resolved.
TEST(vtoken_options, directory_defaults_to_the_users_own) {
  // The user id keeps the fallbacks of different users apart; for uid 1000 it is
  // "/tmp/zq5-vtoken-1000".
  const std::string fallback = "/tmp/zq5-vtoken-" + std::to_string(::getuid());
  struct dir_case {
    const char* name;
    std::optional<std::string> token_dir;  // ZQ5_VTOKEN_DIR
    std::optional<std::string> runtime;    // XDG_RUNTIME_DIR
    std::vector<std::string> args;
    std::string expected;
  };
  const dir_case cases[] = {
      {"runtime directory", std::nullopt, "/run/user/7", {}, "/run/user/7/zq5-vtoken"},
      {"runtime directory with a slash",
       std::nullopt,
       "/run/user/7/",
       {},
       "/run/user/7/zq5-vtoken"},
      {"relative runtime directory", std::nullopt, "run/user/7", {}, fallback},
      {"empty runtime directory", std::nullopt, "", {}, fallback},
      {"no runtime directory", std::nullopt, std::nullopt, {}, fallback},
      {"setting", "/srv/tokens", "/run/user/7", {}, "/srv/tokens"},
      {"empty setting", "", "/run/user/7", {}, "/run/user/7/zq5-vtoken"},
      {"option", "/srv/tokens", "/run/user/7", {"--dir", "/opt/t"}, "/opt/t"},
  };
  for (const dir_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or removed in every case, so the environment the tests are started
    // from has no influence on the result.
    scoped_env token_dir(k_dir_variable, c.token_dir);
    scoped_env runtime("XDG_RUNTIME_DIR", c.runtime);
    const parse_result r = parse(c.args);
    ASSERT_EQ(r.rc, -1) << r.error_text;
    EXPECT_EQ(r.options.dir, c.expected);
  }
}

// Gives each test a new directory of its own for key files and removes it afterwards with all that
// was put there.
class vtoken_key_options : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern_text[] = "/tmp/vtoken_keys_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern_text), nullptr);
    root_ = pattern_text;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary that is flushed and closed before the mode is changed, so a 0400
  // file can still be filled. chmod() sets the exact bits, whereas a mode given at creation would
  // lose some to the umask: under 077 a wanted 0640 would become 0600 and the case would test
  // nothing.
  fs::path key_file(const std::string& name, const std::string& text, mode_t mode) {
    const fs::path path = root_ / name;
    { std::ofstream(path, std::ios::binary) << text; }
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path root_;
};

// Each row names the sources present and the one that must win. A key from the command line or a
// file beats the environment, while giving both of those is refused instead of ranked.
TEST_F(vtoken_key_options, key_comes_from_the_command_line_environment_or_a_file) {
  // The three keys have to differ, since the value that comes back shows which source was used.
  const bytes a = pattern(16, 0x10);
  const bytes b = pattern(16, 0x20);
  const bytes c = pattern(16, 0x30);
  const std::string file = key_file("key", hex(c) + "\n", 0600).string();
  struct key_case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;
    int rc;
    std::optional<bytes> key;
    key_source source;
    // True in each row that gives --devauth-key by itself, even the one whose value is then
    // refused. Together with --devauth-key-file the call is refused without that warning.
    bool warned;
  };
  const key_case cases[] = {
      {"none", {}, std::nullopt, -1, std::nullopt, key_source::none, false},
      {"command line",
       {"--devauth-key", hex(a)},
       std::nullopt,
       -1,
       a,
       key_source::command_line,
       true},
      {"command line, joined",
       {"--devauth-key=" + hex(a)},
       std::nullopt,
       -1,
       a,
       key_source::command_line,
       true},
      {"environment", {}, hex(b), -1, b, key_source::environment, false},
      {"file", {"--devauth-key-file", file}, std::nullopt, -1, c, key_source::file, false},
      {"command line beats environment",
       {"--devauth-key", hex(a)},
       hex(b),
       -1,
       a,
       key_source::command_line,
       true},
      {"file beats environment",
       {"--devauth-key-file", file},
       hex(b),
       -1,
       c,
       key_source::file,
       false},
      {"command line and file",
       {"--devauth-key", hex(a), "--devauth-key-file", file},
       std::nullopt,
       2,
       std::nullopt,
       key_source::none,
       false},
      {"bad environment", {}, "0123", 2, std::nullopt, key_source::none, false},
      {"bad command line",
       {"--devauth-key", hex(a).substr(2)},
       std::nullopt,
       2,
       std::nullopt,
       key_source::none,
       true},
  };
  for (const key_case& k : cases) {
    SCOPED_TRACE(k.name);
    scoped_env env(k_key_variable, k.env);
    const parse_result r = parse(k.args);
    EXPECT_EQ(r.rc, k.rc) << r.error_text;
    EXPECT_EQ(r.error_text.find("warning") != std::string::npos, k.warned) << r.error_text;
    // Whatever became of it, a key given in argv is gone from there.
    for (const std::string& arg : r.argv_after) {
      // Looks for the key without its first two digits. That is 30 digits, exactly what the "bad
      // command line" row passes, so one search finds both the full key and the shortened one.
      EXPECT_EQ(arg.find(hex(a).substr(2)), std::string::npos) << arg;
    }
    // Refused rows stop here, after the argv check, which holds for them too. Their key and source
    // columns are fillers that nothing compares.
    if (k.rc != -1) continue;
    EXPECT_EQ(r.options.devauth_key_source, k.source);
    // Has to be fatal: the comparison below dereferences the parsed key whenever the row expects
    // one.
    ASSERT_EQ(r.options.devauth_key.has_value(), k.key.has_value());
    if (k.key) {
      EXPECT_EQ(bytes(r.options.devauth_key->begin(), r.options.devauth_key->end()), *k.key);
    }
  }
}

// Access for group or others is refused, and so is anything but a regular file. Each bad content
// has one fault only: 32 times 'g' has the right length but no hex digits, and 300 times 'a' is
// all hex digits but too long.
TEST_F(vtoken_key_options, key_file_must_be_private_and_regular) {
  const bytes key = pattern(16, 0x44);
  const std::string good = hex(key);
  // An ordinary blocking open of a FIFO for reading waits until somebody opens it for writing,
  // which nobody does here. A reader that opened it that way would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "dir");
  struct file_case {
    const char* name;
    fs::path path;
    // Only a part of the message is compared, so the wording around it may change; "chmod 600"
    // must stay because it tells the user the remedy.
    const char* refusal;  // nullptr: read
  };
  const file_case cases[] = {
      {"0600 with a newline", key_file("a", good + "\n", 0600), nullptr},
      {"0400 with spaces", key_file("b", "  " + good + " \r\n", 0400), nullptr},
      {"group can read", key_file("c", good, 0640), "chmod 600"},
      {"others can read", key_file("d", good, 0604), "chmod 600"},
      {"group can write", key_file("e", good, 0620), "chmod 600"},
      {"not hex", key_file("f", std::string(32, 'g'), 0600), "32 hex digits"},
      {"too short", key_file("g", good.substr(2), 0600), "32 hex digits"},
      {"far too long", key_file("h", std::string(300, 'a'), 0600), "too long"},
      {"FIFO nobody writes", root_ / "fifo", "not a regular file"},
      {"directory", root_ / "dir", "not a regular file"},
      {"missing", root_ / "missing", "No such file"},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 16> out{};
    std::string error;
    const bool ok = read_key_file(c.path.string(), out, &error);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(bytes(out.begin(), out.end()), key);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
  }
}

// Unmasked output needs a --trace that names a file; no --trace at all, or "-" as its target, is
// refused with 2.
TEST(vtoken_options, unmasked_trace_only_goes_to_a_file) {
  struct secrets_case {
    std::vector<std::string> args;
    int rc;
  };
  const secrets_case cases[] = {
      {{"--trace-secrets"}, 2},
      {{"--trace", "--trace-secrets"}, 2},
      {{"--trace", "-", "--trace-secrets"}, 2},
      {{"--trace", "/somewhere/trace.txt", "--trace-secrets"}, -1},
  };
  for (const secrets_case& c : cases) {
    SCOPED_TRACE(c.args.size());
    const parse_result r = parse(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.error_text;
    if (c.rc == -1) {
      EXPECT_TRUE(r.options.trace_secrets);
    }
  }
}

// The accepted range is 1 to 1024 with both ends included, and 16 applies without the option. The
// rows with 0 and 1025 lie just outside; their page value is not compared.
TEST(vtoken_options, list_page_size_is_bounded) {
  struct page_case {
    std::vector<std::string> args;
    int rc;
    std::uint16_t page;
  };
  const page_case cases[] = {
      {{}, -1, 16},
      {{"--list-page", "1"}, -1, 1},
      {{"--list-page", "1024"}, -1, 1024},
      {{"--list-page", "0"}, 2, 0},
      {{"--list-page", "1025"}, 2, 0},
  };
  for (const page_case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
    const parse_result r = parse(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.error_text;
    if (c.rc == -1) {
      EXPECT_EQ(r.options.list_page, c.page);
    }
  }
}

// The text is two decimal numbers with a dot between them, so "1.81" has to give 1 and 81. A lone
// "1" is refused, and "1.256" as well, because each part has to fit in one byte. Without the
// option the version is 2.0.
TEST(vtoken_options, firmware_version_is_chosen_at_start) {
  struct firmware_case {
    std::vector<std::string> args;
    int rc;
    std::uint8_t major;
    std::uint8_t minor;
  };
  const firmware_case cases[] = {
      {{}, -1, 2, 0},
      {{"--firmware", "1.81"}, -1, 1, 81},
      {{"--firmware", "1.82"}, -1, 1, 82},
      {{"--firmware", "1"}, 2, 0, 0},
      {{"--firmware", "1.256"}, 2, 0, 0},
  };
  for (const firmware_case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
    const parse_result r = parse(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.error_text;
    if (c.rc == -1) {
      EXPECT_EQ(r.options.fw_major, c.major);
      EXPECT_EQ(r.options.fw_minor, c.minor);
    }
  }
}

TEST(vtoken_trace, key_material_is_masked) {
  const bytes key = pattern(16, 0x61);
  // Two stars for each masked byte, so the 16 key bytes become 32 stars and the line keeps its
  // length.
  const std::string stars(32, '*');
  struct trace_case {
    const char* name;
    bytes apdu;
    std::string line;
  };
  // Class and instruction together decide: 0x36 is masked under 0xC0 and 0xD0 but not under 0x80.
  // Header, length field and a trailing Le stay readable. When the lengths disagree, all that
  // follows the four header bytes is hidden: 0x10 announces 16 bytes, three follow, and those
  // three with the length byte make eight stars.
  const trace_case cases[] = {
      {"ChangeDevAuthKeyEx, short", join({{0xC0, 0x36, 0x00, 0x00, 0x10}, key}),
       "> C036000010" + stars},
      {"ChangeDevAuthKeyEx, extended", join({{0xC0, 0x36, 0x00, 0x00, 0x00, 0x00, 0x10}, key}),
       "> C0360000000010" + stars},
      {"ChangeDevAuthKeyEx, extended with Le",
       join({{0xC0, 0x36, 0x00, 0x00, 0x00, 0x00, 0x10}, key, {0x00, 0x00}}),
       "> C0360000000010" + stars + "0000"},
      {"chained", join({{0xD0, 0x36, 0x00, 0x00, 0x10}, key}), "> D036000010" + stars},
      {"DevAuth", join({{0x80, 0x10, 0x00, 0x00, 0x10}, key}), "> 8010000010" + stars},
      {"lengths that do not add up",
       {0xC0, 0x36, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03},
       "> C0360000********"},
      {"header only", {0xC0, 0x36, 0x00, 0x00}, "> C0360000"},
      {"same instruction, other class", join({{0x80, 0x36, 0x00, 0x00, 0x10}, key}),
       "> 8036000010" + hex(key)},
      {"other command", {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, "> 80040000000000"},
      {"one byte", {0xC0}, "> C0"},
      {"nothing", {}, "> "},
  };
  for (const trace_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_line('>', c.apdu, secret_part(c.apdu)), c.line + "\n");
  }
  // With no mask (secrets asked for) the bytes are written as they are.
  EXPECT_EQ(trace_line('<', join({key, {0x90, 0x00}})), "< " + hex(key) + "9000\n");
  // The same command that is masked in the table shows its key here, because trace_line() hides
  // only the part it is handed. The decision lies with secret_part() and with the caller that
  // passes its result on.
  const bytes change = join({{0xC0, 0x36, 0x00, 0x00, 0x10}, key});
  EXPECT_EQ(trace_line('>', change), "> C036000010" + hex(key) + "\n");
}

// Every command of the catalogue whose data or answer carries key material (a key in the clear or
// wrapped, a PIN or PIN block, a device-authentication cryptogram), each variant that P1 or the
// chaining bit picks, beside neighbours that carry none and must stay readable.
TEST(vtoken_trace, every_command_with_key_material_is_masked) {
  struct secrecy_case {
    const char* name;
    std::uint8_t cla, ins, p1, p2;
    // Whether the data field sent with the command must be hidden; answer_secret says the same of
    // the data that comes back. No row sets both.
    bool data_secret;
    bool answer_secret;
  };
  // Neighbouring rows often differ in a single header byte, so a rule that looks at too few of
  // them fails: 0xC0 0x12 is secret where 0xC0 0x10 is not, and 0xC0 0x80 hides its answer where
  // 0xC0 0x82 does not.
  const secrecy_case cases[] = {
      {"Format", 0xC0, 0x00, 0x00, 0x00, true, false},
      {"DevAuth", 0x80, 0x10, 0x00, 0x00, true, false},
      {"ChangeDevAuthKeyEx", 0xC0, 0x36, 0x00, 0x00, true, false},
      {"ChangePin", 0x84, 0x16, 0x00, 0x01, true, false},
      {"ChangePin_ms", 0x84, 0x16, 0x01, 0x01, true, false},
      {"VerifyPin", 0x80, 0x18, 0x00, 0x01, true, false},
      {"VerifyPin_MS", 0x80, 0x18, 0x01, 0x01, true, false},
      {"UnblockPin", 0x84, 0x1A, 0x00, 0x00, true, false},
      {"UnblockPin_MS", 0x84, 0x1A, 0x00, 0x01, true, false},
      {"RemoteUnblockPin", 0x84, 0x1A, 0x01, 0x00, true, false},
      {"CreateApplication", 0x80, 0x20, 0x00, 0x00, true, false},
      {"ImportRSAKeyPair, header", 0x90, 0x56, 0x00, 0x00, true, false},
      {"ImportRSAKeyPair, last piece", 0x80, 0x56, 0x00, 0x00, true, false},
      {"RSAExportSessionKey", 0x80, 0x5A, 0x00, 0x00, false, true},
      {"RSAExportSessionKeyEx", 0x80, 0x5C, 0x00, 0x00, false, true},
      {"ImportECCKeyPair", 0x80, 0x72, 0x00, 0x00, true, false},
      {"ECCExportSessionKey", 0x80, 0x78, 0x00, 0x00, false, true},
      {"ECCExportSessionKeyEx", 0x80, 0x80, 0x00, 0x00, false, true},
      {"ImportSessionKey", 0x80, 0xA0, 0x00, 0x00, true, false},
      {"SetSessionKey with a value", 0xC0, 0x12, 0x00, 0x00, true, false},
      {"ImportExtRSAKeyPair, header", 0xD0, 0x20, 0x00, 0x00, true, false},
      {"ImportExtRSAKeyPair, last piece", 0xC0, 0x20, 0x00, 0x00, true, false},
      {"ImportExtECCKeyPair", 0xC0, 0x2C, 0x00, 0x00, true, false},
      {"GenExtRSAKeyPair", 0xC0, 0x80, 0x01, 0x01, false, true},
      {"GenExtSM2KeyPair", 0xC0, 0x80, 0x02, 0x01, false, true},
      {"ImportExtRsaKeyPairToRam, first piece", 0xD0, 0x84, 0x01, 0x00, true, false},
      {"ImportExtRsaKeyPairToRam, last piece", 0xC0, 0x84, 0x01, 0x00, true, false},
      {"ImportExtECCKeyPairToRam", 0xC0, 0x84, 0x02, 0x00, true, false},
      // Neighbours without key material.
      {"SetSessionKey, generated", 0xC0, 0x10, 0x00, 0x00, false, false},
      {"ExportExtSM2PubKey", 0xC0, 0x82, 0x02, 0x00, false, false},
      {"ExportPublicKey", 0x80, 0x88, 0x01, 0x00, false, false},
      {"GenRSAKeyPair", 0x80, 0x54, 0x00, 0x00, false, false},
      {"GenRandom", 0x80, 0x50, 0x00, 0x00, false, false},
      {"ImportCertificate", 0x90, 0x4C, 0x00, 0x00, false, false},
      {"EncryptUpdate", 0x80, 0xA8, 0x00, 0x00, false, false},
      {"ECCPriDecrypt", 0xC0, 0x28, 0x00, 0x00, false, false},
      {"WriteFile", 0x80, 0x3A, 0x00, 0x00, false, false},
  };
  const bytes data = pattern(40, 0x33);
  const bytes answer_data = pattern(48, 0x71);
  const bytes answer = join({answer_data, {0x90, 0x00}});
  for (const secrecy_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both extended forms: with and without the Le field.
    for (const bytes& apdu : {test::case3e(c.cla, c.ins, c.p1, c.p2, data),
                              test::case4e(c.cla, c.ins, c.p1, c.p2, data, 0)}) {
      const std::string sent = trace_line('>', apdu, secret_part(apdu));
      // An answer does not say which command it belongs to, so secret_answer_part() needs the
      // command APDU as well.
      const std::string got = trace_line('<', answer, secret_answer_part(apdu, answer));
      // Compares two truth values, so a row fails both when a secret shows and when harmless data
      // is hidden.
      EXPECT_EQ(sent.find(hex(data)) == std::string::npos, c.data_secret) << sent;
      EXPECT_EQ(got.find(hex(answer_data)) == std::string::npos, c.answer_secret) << got;
      // The header, the lengths and the status word still show, and so does every length.
      EXPECT_EQ(sent.rfind("> " + hex(bytes(apdu.begin(), apdu.begin() + 7)), 0), 0u) << sent;
      // Two characters of prefix, two digits or stars per byte, and the newline. With 40 data
      // bytes the form without Le has 47 bytes and a line of 97 characters; the two bytes of Le
      // make it 101.
      EXPECT_EQ(sent.size(), 2 + 2 * apdu.size() + 1) << sent;
      EXPECT_EQ(
          got, "< " +
                   (c.answer_secret ? std::string(2 * answer_data.size(), '*') : hex(answer_data)) +
                   "9000\n");
    }
  }
  // A status word alone has nothing to mask.
  const bytes gen = test::case4e(0xC0, 0x80, 0x02, 0x01, bytes{0x01, 0x00}, 0);
  // Two bytes are a status word with no data in front. The command is one whose answer is secret,
  // so this shows that the error code stays readable even then.
  const bytes refused = {0x6A, 0x80};
  EXPECT_EQ(trace_line('<', refused, secret_answer_part(gen, refused)), "< 6A80\n");
}

}  // namespace
}  // namespace zq5::vtoken

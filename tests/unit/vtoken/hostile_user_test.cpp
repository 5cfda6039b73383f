// SPDX-License-Identifier: Apache-2.0
// The built zq5-vtoken against another local user: planted links and files, directories others
// can write, a trace that could leak keys, a key on the command line, a flood of connections.
// Each attack is made for real; the token must refuse it or ride it out, and harm nothing.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process_util.h"
#include "test_util.h"

namespace zq5::vtoken::test {
namespace {

namespace fs = std::filesystem;

// Runs the token as a child process in one prepared situation after another and judges it from
// outside, by its exit status, error text, files and replies on its socket. A shared fixture gives
// each test a fresh tree with an empty token directory and two victim files. The refusal tests are
// tables: a callback sets up the path, the token starts, then the status, the message and the
// files around it are checked. Where the token should come up, first_line() is awaited before its
// socket is used, and SIGTERM ends it before its exit status is read.
constexpr uid_t k_other_uid = 65534;  // nobody
// SetUp writes this to both victims and victims_intact() compares it in full, so a truncation, an
// append and an overwrite all show.
const std::string k_victim_text = "precious\n";

// Two upper-case digits a byte, high nibble first: {0x5A, 0x0F} gives "5A0F". The trace test
// searches for this exact form, so the letter case has to match what the token writes.
std::string hex(const bytes& data) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : data) {
    text += k_hex[b >> 4];
    text += k_hex[b & 0x0F];
  }
  return text;
}

// An empty part is found in any text, so a table row with an empty message would check nothing.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The inner braces close the stream, and so flush the text, before the mode is changed. The chmod
// is needed because the umask narrows the mode a new file gets.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(path.c_str(), mode);
}

// The mode is set in a second step since mkdir() filters it through the umask: under 022 a
// requested 0770 would come out as 0750, and the group-writable cases would test nothing. A failed
// assertion leaves only this helper; the caller goes on.
void make_dir(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Gives a file to another user; only root can, so the cases that need it run only as root.
bool give_away(const fs::path& path) {
  // Without root the change is not even tried, and false sends the caller to its skip or its
  // substitute. lchown() changes a link itself, not its target.
  return ::geteuid() == 0 && ::lchown(path.c_str(), k_other_uid, k_other_uid) == 0;
}

// Every announcement (socket or .info) anywhere under root, links not followed.
std::vector<fs::path> announcements_under(const fs::path& root) {
  std::vector<fs::path> found;
  // With the error code a missing or unreadable root gives an empty or partial list instead of an
  // exception.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    // Judged by name alone, so a planted link or FIFO with such a name is listed as well; the test
    // of planted files counts on that.
    if (ext == ".sock" || ext == ".info") found.push_back(it->path());
  }
  return found;
}

// Looks at the link itself, so a plant that was replaced by a regular file shows as a change of
// type.
fs::file_type type_of(const fs::path& path) {
  return fs::symlink_status(path).type();
}

// The victims lie beside the token directory, not in it, so they change only if the token follows
// a link out of the place it was given.
class hostile_user : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vtoken_hostile_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "tokens";
    make_dir(dir_, 0700);
    victim_ = root_ / "victim";
    write_file(victim_, k_victim_text, 0644);
    private_victim_ = root_ / "private-victim";
    // With this owner and mode the file would pass a check for privacy by itself. A refusal of a
    // path that leads here is therefore owed to the link and not to the target.
    write_file(private_victim_, k_victim_text, 0600);
  }
  void TearDown() override { fs::remove_all(root_); }

  bool victims_intact() const {
    return read_text(victim_) == k_victim_text && read_text(private_victim_) == k_victim_text;
  }

  fs::path root_;
  fs::path dir_;
  fs::path victim_;
  fs::path private_victim_;
};

// Sends unsuitable directories to the token by each of three routes, since a check made only on
// --dir would miss the environment variable and the default path.
TEST_F(hostile_user, token_directory_must_be_private) {
  enum class given { option, variable, runtime_dir };
  struct dir_case {
    const char* name;
    given how;
    // Prepares the directory under base and returns what the token is given.
    std::function<std::string(const fs::path& base)> prepare;
    // A part of the expected error text. It ties the exit to the intended reason, as status 1
    // alone could come from some other failure.
    const char* message;
  };
  const dir_case cases[] = {
      {"symbolic link to a private directory", given::option,
       [](const fs::path& base) {
         // The target is private and belongs to this user, which leaves the link as the sole
         // ground for refusal.
         make_dir(base / "real", 0700);
         fs::create_directory_symlink(base / "real", base / "link");
         return (base / "link").string();
       },
       "symbolic link"},
      {"symbolic link named with a trailing slash", given::option,
       [](const fs::path& base) {
         make_dir(base / "real", 0700);
         fs::create_directory_symlink(base / "real", base / "link");
         // With a trailing slash lstat() resolves the link and reports the directory behind it, so
         // a check on the path as given would see nothing wrong.
         return (base / "link").string() + "/";
       },
       "symbolic link"},
      {"writable by its group", given::option,
       [](const fs::path& base) {
         make_dir(base / "tokens", 0770);
         return (base / "tokens").string();
       },
       "group or others"},
      {"writable by all, sticky like /tmp", given::variable,
       [](const fs::path& base) {
         // The sticky bit keeps others from removing or renaming files that are not theirs, but
         // they can still create names here first. It must not excuse the write permission.
         make_dir(base / "tokens", 01777);
         return (base / "tokens").string();
       },
       "group or others"},
      {"owned by another user", given::option,
       [](const fs::path& base) {
         make_dir(base / "tokens", 0700);
         // Without root, the root directory serves: another user's, and not writable.
         return give_away(base / "tokens") ? (base / "tokens").string() : std::string("/");
       },
       "is owned by uid"},
      {"a regular file", given::option,
       [](const fs::path& base) {
         write_file(base / "tokens", "", 0600);
         return (base / "tokens").string();
       },
       "not a directory"},
      {"default under XDG_RUNTIME_DIR made writable by others", given::runtime_dir,
       [](const fs::path& base) {
         // The runtime directory itself is private here, so the refusal has to come from a check
         // of the zq5-vtoken directory inside it.
         make_dir(base / "run", 0700);
         make_dir(base / "run" / "zq5-vtoken", 0777);
         return (base / "run").string();
       },
       "group or others"},
      {"default under XDG_RUNTIME_DIR planted as a link", given::runtime_dir,
       [](const fs::path& base) {
         make_dir(base / "run", 0700);
         make_dir(base / "real", 0700);
         fs::create_directory_symlink(base / "real", base / "run" / "zq5-vtoken");
         return (base / "run").string();
       },
       "symbolic link"},
  };
  int n = 0;
  for (const dir_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own base, so the search for announcements below cannot pick up what
    // another case left.
    const fs::path base = root_ / ("case" + std::to_string(n++));
    make_dir(base, 0700);
    const std::string dir = c.prepare(base);
    // Both variables start without a value, so that the tester's own environment does not choose
    // the directory. The variable and runtime cases append a second entry for the same name and
    // rely on the later one to win.
    launch how{{"--serial", "PLANTED"},
               {{"ZQ5_VTOKEN_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}},
               0};
    if (c.how == given::option) {
      how.args.insert(how.args.end(), {"--dir", dir});
    } else if (c.how == given::variable) {
      how.env.push_back({"ZQ5_VTOKEN_DIR", dir});
    } else {
      how.env.push_back({"XDG_RUNTIME_DIR", dir});
    }
    token_process token(how);
    EXPECT_EQ(token.wait_exit(), 1);
    EXPECT_TRUE(contains(token.error_text(), c.message)) << token.error_text();
    // The search covers base and not just dir, so a socket written through the link into base/real
    // would be found too.
    EXPECT_TRUE(announcements_under(base).empty());
  }
}

// The accepted counterpart of the test above: the directory does not exist yet, and the token has
// to create it with the right owner and mode.
TEST_F(hostile_user, default_directory_is_made_private_under_the_runtime_directory) {
  const fs::path run = root_ / "run";
  make_dir(run, 0700);
  token_process token(launch{{"--serial", "MINE"},
                             {{"ZQ5_VTOKEN_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", run.string()}},
                             0});
  const std::optional<std::string> line = token.first_line();
  ASSERT_TRUE(line) << token.error_text();
  const fs::path dir = run / "zq5-vtoken";
  // The serial number MINE appears in lower case in the file names. Other tests build their socket
  // paths by the same rule, as with FLOOD and flood.sock.
  EXPECT_EQ(*line, "ready " + (dir / "mine.sock").string());
  struct stat st;
  // lstat() does not follow links, so a link to a private directory would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the set-id and sticky bits as well, so 0700 has to match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  for (const char* name : {"mine.sock", "mine.info"}) {
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    // Only the bits of group and others have to be zero; the owner's bits are left open.
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
  token.signal(SIGTERM);
  EXPECT_EQ(token.wait_exit(), 0);
}

// The file names follow from the serial number, which makes them easy to occupy ahead of the
// start. The token must stop with status 1 and neither write through, replace nor remove what it
// finds.
TEST_F(hostile_user, planted_files_in_the_token_directory_are_left_alone) {
  struct plant_case {
    const char* name;
    const char* file;  // in the token directory, named after the serial number "planted"
    std::function<bool(const fs::path& path, const fs::path& victim)> plant;  // false: skip
    const char* message;
  };
  const plant_case cases[] = {
      {"info file links to a victim", "planted.info",
       [](const fs::path& path, const fs::path& victim) {
         fs::create_symlink(victim, path);
         return true;
       },
       "planted.info exists and is not a regular file of this user"},
      {"socket links to a victim", "planted.sock",
       [](const fs::path& path, const fs::path& victim) {
         fs::create_symlink(victim, path);
         return true;
       },
       "not a socket"},
      {"regular file in the socket's place", "planted.sock",
       [](const fs::path& path, const fs::path&) {
         write_file(path, "not a socket", 0600);
         return true;
       },
       "not a socket"},
      {"FIFO in the info file's place", "planted.info",
       [](const fs::path& path, const fs::path&) { return ::mkfifo(path.c_str(), 0600) == 0; },
       "not a regular file of this user"},
      {"info file of another user", "planted.info",
       [](const fs::path& path, const fs::path&) {
         // The content names the same serial number and the mode is private, so only the owner
         // sets this file apart from one the token could have left itself.
         write_file(path, "serial=PLANTED\n", 0600);
         return give_away(path);
       },
       "not a regular file of this user"},
      {"dead socket of another user", "planted.sock",
       [](const fs::path& path, const fs::path&) {
         const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
         // The address is zeroed and at most size - 1 bytes are copied, so sun_path stays
         // terminated. A longer path would be cut short.
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         // Closing a bound socket does not remove its name. What stays is a socket file with
         // nobody behind it, as a stopped token might leave, and only its owner tells that it is
         // not this user's.
         const bool bound =
             ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound && give_away(path);
       },
       "belongs to uid"},
  };
  int n = 0;
  for (const plant_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / ("tokens" + std::to_string(n++));
    make_dir(dir, 0700);
    const fs::path planted = dir / c.file;
    if (!c.plant(planted, private_victim_)) {
      // A plant may fail only for lack of root. As root this assertion fails, so a broken setup is
      // not passed over as a skipped case.
      ASSERT_NE(::geteuid(), 0u) << "could not plant";
      continue;  // giving a file away needs root
    }
    // Taken before the start, to show afterwards that the plant was not swapped for a file of
    // another type.
    const fs::file_type before = type_of(planted);
    token_process token({"--dir", dir.string(), "--serial", "PLANTED"});
    EXPECT_EQ(token.wait_exit(), 1);
    EXPECT_TRUE(contains(token.error_text(), c.message)) << token.error_text();
    EXPECT_TRUE(victims_intact());
    EXPECT_EQ(type_of(planted), before);
    // The planted path must be the one announcement there. With planted.info occupied, for
    // example, a planted.sock left beside it would fail this.
    EXPECT_EQ(announcements_under(dir), std::vector<fs::path>{planted});
  }
}

// Here the token must start in spite of the links, which shows that it does not stumble over these
// names, and the victim must be unchanged after a full run.
TEST_F(hostile_user, temp_names_cannot_be_guessed_ahead) {
  // The temp names of earlier versions, planted as links: writing through one of them once
  // put the token's .info text into the victim.
  fs::create_symlink(private_victim_, dir_ / ".guess.info.tmp");
  const fs::path state = root_ / "state";
  make_dir(state, 0700);
  fs::create_symlink(private_victim_, state / "token.state.tmp");
  token_process token({"--dir", dir_.string(), "--serial", "GUESS", "--state", state.string()});
  ASSERT_TRUE(token.first_line()) << token.error_text();
  // The token is stopped before the victims are read, so writes made during shutdown are covered
  // too.
  token.signal(SIGTERM);
  EXPECT_EQ(token.wait_exit(), 0);
  EXPECT_TRUE(victims_intact());
  struct stat st;
  ASSERT_EQ(::lstat((state / "token.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Opening a trace could append to a foreign file, show its content to others or hang. In each case
// the token has to exit before it announces itself.
TEST_F(hostile_user, trace_file_is_never_reached_through_a_plant) {
  struct trace_case {
    const char* name;
    std::function<bool(const fs::path& path, const fs::path& victim)> prepare;  // false: skip
    const char* message;
  };
  const trace_case cases[] = {
      {"symbolic link to a victim",
       [](const fs::path& path, const fs::path& victim) {
         fs::create_symlink(victim, path);
         return true;
       },
       "symbolic link"},
      {"existing file others can read",
       [](const fs::path& path, const fs::path&) {
         write_file(path, "earlier\n", 0644);
         return true;
       },
       "not a private file"},
      {"hard link to another file of this user",
       [](const fs::path& path, const fs::path& victim) {
         // A hard link is no symbolic link: it is the victim's own inode, regular, 0600 and of
         // this user. What gives it away is its link count of 2.
         return ::link(victim.c_str(), path.c_str()) == 0;
       },
       "not a private file"},
      {"private file of another user",
       [](const fs::path& path, const fs::path&) {
         write_file(path, "earlier\n", 0600);
         return give_away(path);
       },
       "not a private file"},
      {"FIFO nobody reads",
       [](const fs::path& path, const fs::path&) { return ::mkfifo(path.c_str(), 0600) == 0; },
       "not a regular file"},
  };
  int n = 0;
  for (const trace_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path trace = root_ / ("trace" + std::to_string(n++));
    if (!c.prepare(trace, private_victim_)) {
      ASSERT_NE(::geteuid(), 0u) << "could not prepare";
      continue;
    }
    // The cases can share one token directory and serial number because each run is expected to
    // leave nothing there.
    token_process token({"--dir", dir_.string(), "--serial", "TRACED", "--trace", trace.string()});
    EXPECT_EQ(token.wait_exit(), 1);
    EXPECT_TRUE(contains(token.error_text(), c.message)) << token.error_text();
    EXPECT_TRUE(victims_intact());
    EXPECT_TRUE(announcements_under(dir_).empty());
  }
}

// Authenticates and then sends a new key over the traced connection, once with masking and once
// with --trace-secrets. The two runs make the same exchange, so the trace differs only by what the
// option uncovers.
TEST_F(hostile_user, trace_masks_device_keys_unless_asked) {
  const bytes new_key = pattern(16, 0x41);
  struct trace_case {
    const char* name;
    bool secrets;
    bool existing;  // the trace file is there already, private
  };
  const trace_case cases[] = {
      {"masked, new file", false, false},
      {"secrets asked for, existing private file", true, true},
  };
  int n = 0;
  for (const trace_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path trace = root_ / ("trace" + std::to_string(n));
    // The number rises only here, after its use in the trace name, so both names in a case carry
    // the same one: trace0 goes with keys0.
    const std::string serial = "keys" + std::to_string(n++);
    if (c.existing) write_file(trace, "earlier\n", 0600);
    std::vector<std::string> args = {"--dir", dir_.string(), "--serial",
                                     serial,  "--trace",     trace.string()};
    if (c.secrets) args.emplace_back("--trace-secrets");
    token_process token(args);
    ASSERT_TRUE(token.first_line()) << token.error_text();

    host_connection host((dir_ / (serial + ".sock")).string());
    ASSERT_TRUE(host.connected());
    std::uint32_t sequence = 1;
    const bytes challenge = run_apdu(host, sequence, case2e(0x80, 0x50, 0x00, 0x00, 8));
    ASSERT_EQ(sw_of(challenge), 0x9000);
    // The cryptogram is computed from the challenge just received, so the order of these commands
    // is fixed: challenge, cryptogram, then the new key on the authenticated connection.
    const bytes cryptogram = devauth_cryptogram(k_default_key, data_of(challenge), 16);
    ASSERT_EQ(sw_of(run_apdu(host, sequence, case3e(0x80, 0x10, 0x00, 0x00, cryptogram))), 0x9000);
    ASSERT_EQ(sw_of(run_apdu(host, sequence, case3e(0xC0, 0x36, 0x00, 0x00, new_key))), 0x9000);
    // The trace is read only after the token has exited, when nothing more can be added to it.
    token.signal(SIGTERM);
    ASSERT_EQ(token.wait_exit(), 0);

    struct stat st;
    ASSERT_EQ(::lstat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = read_text(trace);
    if (c.existing) {
      // The first 8 characters are the old line with its newline, so an existing trace has to be
      // appended to and not truncated.
      EXPECT_EQ(text.substr(0, 8), "earlier\n");
    }
    // One star stands for each hex digit, so the 16-byte key becomes 32 stars. The trace still
    // shows how long the hidden data was.
    const std::string masked_key(2 * new_key.size(), '*');
    const std::string masked_cryptogram(2 * cryptogram.size(), '*');
    // The header stays readable: C0 36 00 00, then the extended length 00 00 10, which is 16
    // bytes. Only the data after it is masked.
    EXPECT_TRUE(contains(text, "> C0360000000010" + (c.secrets ? hex(new_key) : masked_key)))
        << text;
    EXPECT_TRUE(
        contains(text, "> 80100000000010" + (c.secrets ? hex(cryptogram) : masked_cryptogram)))
        << text;
    // Searches the whole trace and not just the command's own line, so a key that slipped into any
    // other line would be found.
    EXPECT_EQ(contains(text, hex(new_key)), c.secrets) << text;
    EXPECT_EQ(contains(text, hex(cryptogram)), c.secrets) << text;
    // Other commands and every answer stay readable.
    EXPECT_TRUE(contains(text, "> 80500000000008\n< " + hex(challenge) + "\n")) << text;
  }
}

// Gives the same key by three routes. In each the token must use it and keep it out of the
// process's visible arguments; only the command line route is to bring a warning.
TEST_F(hostile_user, device_key_can_stay_off_the_command_line) {
  const bytes key = pattern(16, 0x5A);
  const std::string key_hex = hex(key);
  const fs::path key_file = root_ / "key";
  // The newline ends the file as an editor would leave it, and the token has to read the key
  // without it.
  write_file(key_file, key_hex + "\n", 0600);
  struct key_case {
    const char* name;
    std::vector<std::string> args;
    std::vector<env_setting> env;
    bool warned;
  };
  const key_case cases[] = {
      {"command line", {"--devauth-key", key_hex}, {}, true},
      {"environment", {}, {{"ZQ5_VTOKEN_DEVAUTH_KEY", key_hex}}, false},
      {"file", {"--devauth-key-file", key_file.string()}, {}, false},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.name);
    launch how{{"--dir", dir_.string(), "--serial", "KEYED"}, c.env, 0};
    how.args.insert(how.args.end(), c.args.begin(), c.args.end());
    token_process token(how);
    // Waiting for the ready line matters for the next step: by then the child runs the token's own
    // code and has dealt with its arguments.
    ASSERT_TRUE(token.first_line()) << token.error_text();
    // What every user of the machine can read about the process.
    const std::string command_line = read_text("/proc/" + std::to_string(token.pid()) + "/cmdline");
    // Shows that the arguments were really read. An empty result would otherwise pass the check
    // for the missing key.
    EXPECT_TRUE(contains(command_line, "KEYED"));
    // This holds for the command line case too, where the key was passed as an argument: the token
    // must have wiped it there before it reported ready.
    EXPECT_FALSE(contains(command_line, key_hex));

    // The token took that key: a cryptogram under it authenticates.
    host_connection host((dir_ / "keyed.sock").string());
    std::uint32_t sequence = 1;
    const bytes challenge = run_apdu(host, sequence, case2e(0x80, 0x50, 0x00, 0x00, 8));
    ASSERT_EQ(sw_of(challenge), 0x9000);
    EXPECT_EQ(sw_of(run_apdu(
                  host, sequence,
                  case3e(0x80, 0x10, 0x00, 0x00, devauth_cryptogram(key, data_of(challenge), 16)))),
              0x9000);
    EXPECT_EQ(contains(token.error_text(), "warning"), c.warned) << token.error_text();
    token.signal(SIGTERM);
    EXPECT_EQ(token.wait_exit(), 0);
  }

  // Changed only after the loop, whose file case needs mode 0600. The same file is now readable by
  // others and must be refused, with status 2 where the refused directories give 1.
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  token_process loose(
      {"--dir", dir_.string(), "--serial", "KEYED", "--devauth-key-file", key_file.string()});
  EXPECT_EQ(loose.wait_exit(), 2);
  EXPECT_TRUE(contains(loose.error_text(), "chmod 600")) << loose.error_text();
}

// Covers the directory given with --state and the fixed names inside it. Each name needs its own
// case, as a check of one file says nothing about the next.
TEST_F(hostile_user, state_directory_plants_are_refused) {
  struct state_case {
    const char* name;
    std::function<bool(const fs::path& state, const fs::path& victim)> prepare;  // false: skip
    const char* message;
  };
  const state_case cases[] = {
      {"link to a private directory",
       [](const fs::path& state, const fs::path&) {
         // The real directory stands beside the link, so state0 points to state0-real. It is
         // private, which leaves the link as the only ground for refusal.
         make_dir(state.string() + "-real", 0700);
         fs::create_directory_symlink(state.string() + "-real", state);
         return true;
       },
       "symbolic link"},
      {"writable by its group",
       [](const fs::path& state, const fs::path&) {
         make_dir(state, 0770);
         return true;
       },
       "group or others"},
      {"owned by another user",
       [](const fs::path& state, const fs::path&) {
         make_dir(state, 0700);
         return give_away(state);
       },
       "is owned by uid"},
      {"state file links to a victim",
       [](const fs::path& state, const fs::path& victim) {
         make_dir(state, 0700);
         fs::create_symlink(victim, state / "token.state");
         return true;
       },
       "token.state: is a symbolic link"},
      {"database links to a victim",
       [](const fs::path& state, const fs::path& victim) {
         make_dir(state, 0700);
         fs::create_symlink(victim, state / "token.db");
         return true;
       },
       "token.db: is a symbolic link"},
      {"write-ahead log links to a victim",
       [](const fs::path& state, const fs::path& victim) {
         make_dir(state, 0700);
         // The write-ahead log is a separate file next to the database, so a link in its place
         // would get past a check of token.db alone.
         fs::create_symlink(victim, state / "token.db-wal");
         return true;
       },
       "token.db-wal: is a symbolic link"},
      {"lock file links to a victim",
       [](const fs::path& state, const fs::path& victim) {
         make_dir(state, 0700);
         fs::create_symlink(victim, state / "token.lock");
         return true;
       },
       "token.lock: is a symbolic link"},
      // A FIFO once held the start in open() for good, deaf to SIGTERM.
      {"state file is a FIFO",
       [](const fs::path& state, const fs::path&) {
         make_dir(state, 0700);
         return ::mkfifo((state / "token.state").c_str(), 0600) == 0;
       },
       "token.state: is not a regular file"},
      {"lock file is a FIFO",
       [](const fs::path& state, const fs::path&) {
         make_dir(state, 0700);
         return ::mkfifo((state / "token.lock").c_str(), 0600) == 0;
       },
       "token.lock: is not a regular file"},
  };
  int n = 0;
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = root_ / ("state" + std::to_string(n++));
    if (!c.prepare(state, private_victim_)) {
      ASSERT_NE(::geteuid(), 0u) << "could not prepare";
      continue;
    }
    token_process token(
        {"--dir", dir_.string(), "--serial", "STATEFUL", "--state", state.string()});
    // Reaching an exit at all is part of the check: with a FIFO, an open that waits for the other
    // end would never get here.
    EXPECT_EQ(token.wait_exit(), 1);
    EXPECT_TRUE(contains(token.error_text(), c.message)) << token.error_text();
    EXPECT_TRUE(victims_intact());
    EXPECT_TRUE(announcements_under(dir_).empty());
  }
}

TEST_F(hostile_user, stop_request_during_start_up_leaves_nothing_behind) {
  // The signal lands at a different point of the start each time. The rounds share one directory
  // and serial number, so a leftover from one would show in its own check or disturb the next.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    token_process token(
        {"--dir", dir_.string(), "--serial", "HASTY", "--state", (root_ / "hasty").string()});
    token.signal(SIGTERM);  // somewhere in the start, or even before the exec
    // The raw status is needed because two endings are right: exit 0 once the token handles
    // SIGTERM, or death by that signal if it comes before.
    const std::optional<int> status = token.wait_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE((WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ||
                (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM))
        << *status;
    EXPECT_TRUE(announcements_under(dir_).empty());
  }
}

// Opens more connections than the token can serve at once. Those within its means must be
// answered, the rest must wait without costing CPU time, and a place given up must go to one that
// waits.
TEST_F(hostile_user, connection_flood_neither_spins_nor_locks_out_hosts) {
  struct flood_case {
    const char* name;
    rlim_t max_files;  // 0: the test's own limit
    int connections;
    int served;  // how many get answers before one closes; -1: some, not all
  };
  // In the first case 72 connections meet a cap of 64, so 8 wait. In the second the token may hold
  // only 16 descriptors and needs some for itself, so the exact number is left open and only
  // "some, not all" is checked.
  const flood_case cases[] = {
      {"beyond the connection cap", 0, 64 + 8, 64},
      {"beyond the descriptor limit", 16, 24, -1},
  };
  for (const flood_case& c : cases) {
    SCOPED_TRACE(c.name);
    token_process token(launch{{"--dir", dir_.string(), "--serial", "FLOOD"}, {}, c.max_files});
    ASSERT_TRUE(token.first_line()) << token.error_text();
    const std::string socket_path = (dir_ / "flood.sock").string();

    std::vector<std::unique_ptr<host_connection>> hosts;
    for (int i = 0; i < c.connections; ++i) {
      auto host = std::make_unique<host_connection>(socket_path, 2000);
      // Only connections that succeeded are kept, so the later comparisons with hosts.size() count
      // hosts that are really there.
      if (host->connected()) hosts.push_back(std::move(host));
    }
    ASSERT_GT(hosts.size(), 0u);
    // The host's index serves as the sequence number, so collect can tell that a reply belongs to
    // the connection it came in on.
    for (std::size_t i = 0; i < hosts.size(); ++i)
      hosts[i]->send(inquiry_request(static_cast<std::uint32_t>(i)));

    // Collects answers for a while; the token's CPU time over the same span shows whether it
    // spins on a listener it cannot serve.
    std::vector<bool> answered(hosts.size(), false);
    // Returns how many hosts were newly answered in this call. The marks in answered outlast the
    // call, so the second one counts only hosts that were still waiting.
    auto collect = [&](std::chrono::milliseconds span, bool stop_at_first) {
      int got = 0;
      const auto deadline = std::chrono::steady_clock::now() + span;
      for (auto now = std::chrono::steady_clock::now(); now < deadline;
           now = std::chrono::steady_clock::now()) {
        // Built anew each round, as answered hosts drop out. The index list maps back: once hosts
        // 0 and 1 are done, fds[0] belongs to host 2 and index[0] is 2.
        std::vector<pollfd> fds;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
          if (answered[i] || !hosts[i]->connected()) continue;
          fds.push_back({hosts[i]->fd(), POLLIN, 0});
          index.push_back(i);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The remaining time is cut to whole milliseconds, so 0.4 ms would become 0 and the loop
        // would turn without sleeping; the added 1 prevents that. A timeout or an interrupted poll
        // goes back to the deadline test.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) <= 0) continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
          if (fds[k].revents == 0) continue;
          const std::optional<cable::scsi_reply> reply = hosts[index[k]]->receive(0);
          // A closed connection also wakes poll() but brings no reply. Neither that nor a wrong
          // sequence number counts as served.
          if (!reply || reply->sequence != index[k]) continue;
          answered[index[k]] = true;
          ++got;
        }
        if (stop_at_first && got > 0) break;
      }
      return got;
    };
    const double cpu_before = token.cpu_seconds();
    const int served = collect(std::chrono::milliseconds(2000), false);
    const double cpu = token.cpu_seconds() - cpu_before;
    // The span is about 2 seconds, so a token that spins would use up to 2 seconds of CPU time.
    // The bound of 0.5 leaves room for the real work.
    EXPECT_LT(cpu, 0.5);
    if (c.served >= 0) {
      EXPECT_EQ(served, c.served);
    } else {
      EXPECT_GT(served, 0);
    }
    // Someone must still be waiting, or the next step could not show that a freed place is used
    // again.
    EXPECT_LT(static_cast<std::size_t>(served), hosts.size());

    // One host leaves; a waiting one is served.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (answered[i]) {
        // The closed host stays in the vector and is already marked as answered, so the indexes of
        // the others hold and collect passes it over.
        hosts[i]->close();
        break;
      }
    }
    // The waiting host sent its request long ago and does not repeat it. The call ends at the
    // first answer, so the 5 seconds are only an upper limit.
    EXPECT_GT(collect(std::chrono::milliseconds(5000), true), 0);
    token.signal(SIGTERM);
    EXPECT_EQ(token.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace zq5::vtoken::test

// SPDX-License-Identifier: Apache-2.0
// Settings from the environment: their defaults, and a privileged program that ignores them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "second_user.h"

namespace zq5::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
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

TEST(platform_settings, default_token_directory_is_the_users_own) {
  const std::string per_user = "/tmp/zq5-vtoken-" + std::to_string(::geteuid());
  struct case_t {
    const char* what;
    const char* setting;
    const char* runtime;
    std::string expected;
  } cases[] = {
      {"runtime directory", nullptr, "/run/user/1000", "/run/user/1000/zq5-vtoken"},
      {"runtime directory written with a slash", nullptr, "/run/user/1000/",
       "/run/user/1000/zq5-vtoken"},
      {"relative runtime directory", nullptr, "run/user/1000", per_user},
      {"empty runtime directory", nullptr, "", per_user},
      {"no runtime directory", nullptr, nullptr, per_user},
      {"the setting", "/srv/tokens", "/run/user/1000", "/srv/tokens"},
      {"an empty setting", "", nullptr, per_user},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_env setting("ZQ5_VTOKEN_DIR", c.setting);
    scoped_env runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(vtoken_directory(), c.expected);
  }
}

// What the probe printed, run as the second user with the given mode, from a copy owned by root
// in a directory only root and the second user's group can enter.
std::string run_probe(const test::second_user& who, const fs::path& probe, mode_t mode) {
  if (::chmod(probe.c_str(), mode) != 0) return "chmod failed";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t parent = ::getpid();
  test::forked_child child([&] {
    if (!test::become(who, parent) || ::dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
    // A caller that wants a fake token in place of the real one.
    char* const argv[] = {const_cast<char*>("probe"), nullptr};
    char* const envp[] = {const_cast<char*>("ZQ5_VTOKEN_DIR=/tmp/fake-tokens"),
                          const_cast<char*>("ZQ5_REAL_DEVICES=0"),
                          const_cast<char*>("ZQ5_SCSI_TIMEOUT_MS=1"),
                          const_cast<char*>("ZQ5_LOCK_NAMESPACE=caller"),
                          const_cast<char*>("XDG_RUNTIME_DIR=/tmp/fake-runtime"),
                          const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"),
                          nullptr};
    ::execve(probe.c_str(), argv, envp);
    _exit(127);
  });
  ::close(out[1]);
  std::string text;
  char chunk[256];
  pollfd entry{out[0], POLLIN, 0};
  while (::poll(&entry, 1, 20000) == 1) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const int status = child.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "probe failed: " + text;
  return text;
}

// A setuid program (or a PAM module inside one) runs with the environment its caller chose. The
// caller must not be able to point it at a token directory of their own, nor hide the real
// devices: there every setting keeps its default.
TEST(platform_settings, privileged_program_ignores_the_callers_settings) {
  const auto other = test::second_user_if_root();
  if (!other) GTEST_SKIP() << test::k_needs_second_user;
  char pattern[] = "/tmp/zq5-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  struct cleanup_t {
    fs::path dir;
    ~cleanup_t() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const fs::path probe = dir / "probe";
  ASSERT_TRUE(fs::copy_file(ZQ5_SETTINGS_PROBE, probe));
  ASSERT_EQ(::chown(dir.c_str(), 0, other->gid), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0710), 0);
  ASSERT_EQ(::chown(probe.c_str(), 0, other->gid), 0);

  // Not privileged: the caller's settings count (so the probe sees them at all).
  EXPECT_EQ(run_probe(*other, probe, 0750),
            "secure=0\ndir=/tmp/fake-tokens\nreal=0\ntimeout=1\nnamespace=caller\n");

  const std::string privileged = run_probe(*other, probe, 04750);
  if (privileged.starts_with("secure=0\n")) {
    GTEST_SKIP() << "setuid programs do not gain privileges here (nosuid mount or no_new_privs)";
  }
  EXPECT_EQ(privileged, "secure=1\ndir=/tmp/zq5-vtoken-0\nreal=1\ntimeout=5000\nnamespace=\n");
}

}  // namespace
}  // namespace zq5::platform

// SPDX-License-Identifier: Apache-2.0
// The default virtual token directory without a runtime directory, as zq5-vtoken chooses it and
// as the library lists it: the two must agree in every state of the per-user name, or a token
// would start where no host looks for it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "server/token_directory.h"

namespace zq5::vtoken {
namespace {

namespace fs = std::filesystem;

class scoped_env {
 public:
  scoped_env(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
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

void make_dir(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

TEST(vtoken_default_directory, token_and_library_choose_alike) {
  char pattern[] = "/tmp/vtoken_default_dir_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const std::string name = "zq5-vtoken-" + std::to_string(::geteuid());
  enum class where { shared, cache_home, home_cache };
  struct dir_case {
    const char* what;
    // Makes the per-user name (and anything else) under base.
    std::function<void(const fs::path& base)> prepare;
    std::optional<std::string> cache_env;  // XDG_CACHE_HOME, relative to base when not absolute
    where expected;
    const char* notice;  // part of the notice, or nullptr for none
    bool needs_root = false;
  };
  const dir_case cases[] = {
      {"missing", [](const fs::path&) {}, std::nullopt, where::shared, nullptr},
      {"the user's own", [&](const fs::path& b) { make_dir(b / "tmp" / name, 0700); }, std::nullopt,
       where::shared, nullptr},
      {"the user's own, readable by all",
       [&](const fs::path& b) { make_dir(b / "tmp" / name, 0755); }, std::nullopt, where::shared,
       nullptr},
      {"the user's own, beside an earlier fallback",
       [&](const fs::path& b) {
         make_dir(b / "tmp" / name, 0700);
         make_dir(b / "home" / ".cache" / "zq5-vtoken", 0700);
       },
       std::nullopt, where::shared, nullptr},
      {"missing, after an earlier fallback",
       [](const fs::path& b) { make_dir(b / "home" / ".cache" / "zq5-vtoken", 0700); },
       std::nullopt, where::home_cache, nullptr},
      {"owned by another user",
       [&](const fs::path& b) {
         make_dir(b / "tmp" / name, 0700);
         ASSERT_EQ(::chown((b / "tmp" / name).c_str(), 65534, 65534), 0);
       },
       std::nullopt, where::home_cache, "is owned by uid 65534", true},
      {"writable by others", [&](const fs::path& b) { make_dir(b / "tmp" / name, 01777); },
       std::nullopt, where::home_cache, "group or others (mode 1777)"},
      {"a symbolic link to a private directory",
       [&](const fs::path& b) {
         make_dir(b / "elsewhere", 0700);
         fs::create_directories(b / "tmp");
         fs::create_directory_symlink(b / "elsewhere", b / "tmp" / name);
       },
       std::nullopt, where::home_cache, "symbolic link"},
      {"a regular file",
       [&](const fs::path& b) {
         fs::create_directories(b / "tmp");
         std::ofstream(b / "tmp" / name) << "x";
       },
       std::nullopt, where::home_cache, "not a directory"},
      {"writable by others, with a cache home",
       [&](const fs::path& b) { make_dir(b / "tmp" / name, 0777); }, "/cache", where::cache_home,
       "group or others"},
      {"writable by others, with a relative cache home",
       [&](const fs::path& b) { make_dir(b / "tmp" / name, 0777); }, "cache", where::home_cache,
       "group or others"},
  };
  int n = 0;
  for (const dir_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped (needs root to give a directory away): " << c.what << "\n";
      continue;
    }
    const fs::path base = root / std::to_string(n++);
    fs::create_directories(base / "tmp");
    make_dir(base / "home", 0700);
    c.prepare(base);
    std::optional<std::string> cache = c.cache_env;
    if (cache && cache->front() == '/') cache = (base / cache->substr(1)).string();
    scoped_env home("HOME", (base / "home").string());
    scoped_env cache_home("XDG_CACHE_HOME", cache);

    const std::string expected = c.expected == where::shared ? (base / "tmp" / name).string()
                                 : c.expected == where::cache_home
                                     ? (base / "cache" / "zq5-vtoken").string()
                                     : (base / "home" / ".cache" / "zq5-vtoken").string();
    const token_directory_choice token = per_user_token_directory((base / "tmp").string());
    EXPECT_EQ(token.path, expected);
    EXPECT_EQ(platform::per_user_vtoken_directory((base / "tmp").string()), expected);
    if (c.notice == nullptr) {
      EXPECT_EQ(token.notice, "");
    } else {
      EXPECT_NE(token.notice.find(c.notice), std::string::npos) << token.notice;
      EXPECT_NE(token.notice.find("using " + expected), std::string::npos) << token.notice;
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace zq5::vtoken

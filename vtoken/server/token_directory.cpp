// SPDX-License-Identifier: Apache-2.0
#include "server/token_directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/private_files.h"

namespace zq5::vtoken {
namespace {

std::string without_trailing_slashes(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::string home_token_directory() {
  if (const char* cache = absolute_env("XDG_CACHE_HOME"))
    return without_trailing_slashes(cache) + "/zq5-vtoken";
  std::string home;
  if (const char* value = absolute_env("HOME")) {
    home = value;
  } else {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return without_trailing_slashes(home) + "/.cache/zq5-vtoken";
}

// Why an existing entry is not this user's own private directory; empty when it is.
std::string not_own_because(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != ::geteuid())
    return "is owned by " + owner_text(st.st_uid) + " and not by this user, " +
           owner_text(::geteuid());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    static_cast<void>(
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777)));
    return std::string("can be written by group or others (mode ") + mode + ")";
  }
  return {};
}

}  // namespace

token_directory_choice per_user_token_directory(const std::string& shared_root) {
  const std::string shared =
      without_trailing_slashes(shared_root) + "/zq5-vtoken-" + std::to_string(::geteuid());
  const std::string home = home_token_directory();
  struct stat st {};
  if (::lstat(shared.c_str(), &st) != 0) {
    struct stat fallback {};
    if (errno == ENOENT && !home.empty() && ::lstat(home.c_str(), &fallback) == 0 &&
        S_ISDIR(fallback.st_mode))
      return {home, {}};
    return {shared, {}};
  }
  const std::string why = not_own_because(st);
  if (why.empty() || home.empty()) return {shared, {}};
  return {home, "virtual token directory " + shared + " " + why + "; using " + home + " instead"};
}

token_directory_choice default_token_directory() {
  // A relative runtime directory would name a different place in every working directory.
  if (const char* runtime = absolute_env("XDG_RUNTIME_DIR")) {
    const std::string dir = without_trailing_slashes(runtime);
    return {dir + "/zq5-vtoken", {}};
  }
  return per_user_token_directory("/tmp");
}

}  // namespace zq5::vtoken

// SPDX-License-Identifier: Apache-2.0
#include "platform/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zq5::platform {
namespace {

// secure_getenv: in a setuid program or one with capabilities the environment is the caller's,
// so every setting keeps its default there.
const char* env(const char* name) {
  const char* value = ::secure_getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

std::uint32_t env_u32(const char* name, std::uint32_t fallback, std::uint32_t minimum) {
  const char* value = env(name);
  if (value == nullptr) return fallback;
  const std::string_view text(value);
  std::uint32_t parsed = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || ptr != text.data() + text.size() || parsed < minimum) return fallback;
  return parsed;
}

std::string without_trailing_slashes(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

// $XDG_CACHE_HOME/zq5-vtoken, else ~/.cache/zq5-vtoken ($HOME, else the passwd entry's home);
// only absolute paths count. Empty when no home is known.
std::string home_vtoken_directory() {
  if (const char* cache = env("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
    return without_trailing_slashes(cache) + "/zq5-vtoken";
  std::string home;
  if (const char* value = env("HOME"); value != nullptr && *value == '/') {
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

}  // namespace

std::string per_user_vtoken_directory(const std::string& shared_root) {
  std::string shared =
      without_trailing_slashes(shared_root) + "/zq5-vtoken-" + std::to_string(::geteuid());
  std::string home = home_vtoken_directory();
  struct stat st {};
  if (::lstat(shared.c_str(), &st) != 0) {
    // Missing: a home directory that a token fell back to earlier stays the place, so that
    // removing a planted directory does not hide the token behind it.
    struct stat fallback {};
    if (errno == ENOENT && !home.empty() && ::lstat(home.c_str(), &fallback) == 0 &&
        S_ISDIR(fallback.st_mode))
      return home;
    return shared;
  }
  const bool own =
      S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return own || home.empty() ? shared : home;
}

std::string vtoken_directory() {
  if (const char* value = env("ZQ5_VTOKEN_DIR")) return value;
  // A relative runtime directory would name a different place in every working directory.
  if (const char* runtime = env("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    return without_trailing_slashes(runtime) + "/zq5-vtoken";
  return per_user_vtoken_directory("/tmp");
}

bool scan_real_devices() {
  const char* value = env("ZQ5_REAL_DEVICES");
  return value == nullptr || std::string_view(value) != "0";
}

std::uint32_t scsi_default_timeout_ms() {
  return env_u32("ZQ5_SCSI_TIMEOUT_MS", 5000, 1);
}

std::string lock_directory() {
  if (const char* value = env("ZQ5_LOCK_DIR")) return value;
  // Looked up once: the system's lock directory does not come and go while we run, and every
  // export takes a lock.
  static const std::string system_default = [] {
    struct stat st {};
    return ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/dev/shm";
  }();
  return system_default;
}

std::uint32_t lock_timeout_ms() {
  return env_u32("ZQ5_LOCK_TIMEOUT_MS", 30000, 0);
}

std::string lock_namespace() {
  const char* value = env("ZQ5_LOCK_NAMESPACE");
  if (value == nullptr) return {};
  // Part of a file name in the lock directory: nothing that could lead out of it ('/', "..")
  // or hide in a listing.
  const std::string_view text(value);
  const bool valid = text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
                     });
  return valid ? std::string(text) : std::string();
}

std::vector<int> held_lock_descriptors() {
  constexpr std::size_t k_most = 16;
  std::vector<int> descriptors;
  const char* value = env("ZQ5_HELD_TOKEN");
  if (value == nullptr) return descriptors;
  std::string_view text(value);
  while (!text.empty() && descriptors.size() < k_most) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    int fd = -1;
    auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), fd);
    if (ec == std::errc() && ptr == item.data() + item.size() && fd >= 0) descriptors.push_back(fd);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return descriptors;
}

}  // namespace zq5::platform

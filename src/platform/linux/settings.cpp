// SPDX-License-Identifier: Apache-2.0
#include "platform/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

std::string vtoken_directory() {
  if (const char* value = env("ZQ5_VTOKEN_DIR")) return value;
  // A relative runtime directory would name a different place in every working directory.
  if (const char* runtime = env("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    std::string dir(runtime);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + "/zq5-vtoken";
  }
  return "/tmp/zq5-vtoken-" + std::to_string(::geteuid());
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

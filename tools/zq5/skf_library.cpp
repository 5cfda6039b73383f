// SPDX-License-Identifier: Apache-2.0
#include "skf_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zq5::cli {
namespace {

constexpr const char* k_library_name = "libzelvar_q5.so.0";

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (out == nullptr) (void)std::fprintf(stderr, "zq5: %s has no %s\n", k_library_name, name);
  return out != nullptr;
}

std::string executable_dir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string text(path, static_cast<std::size_t>(n));
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// By name first (the system's search, the tool's run path), then beside an installed tool
// (../lib) and in the build tree (../../src/exports), where a loader that intercepts dlopen
// (sanitizers) would not apply the tool's run path.
void* open_library() {
  if (void* handle = dlopen(k_library_name, RTLD_NOW | RTLD_LOCAL)) return handle;
  const std::string first_error = dlerror();
  const std::string dir = executable_dir();
  for (const char* relative : {"/../lib/", "/../../src/exports/"}) {
    if (dir.empty()) break;
    const std::string candidate = dir + relative + k_library_name;
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  (void)std::fprintf(stderr, "zq5: cannot load the token library: %s\n", first_error.c_str());
  return nullptr;
}

}  // namespace

const skf_library* load_skf_library() {
  static skf_library library{};
  static bool loaded = false;
  if (loaded) return &library;
  // The handle stays open for the life of the process.
  void* handle = open_library();
  if (handle == nullptr) return nullptr;
  loaded = resolve(handle, "SKF_EnumDev", library.EnumDev) &&
           resolve(handle, "SKF_ConnectDev", library.ConnectDev) &&
           resolve(handle, "SKF_DisConnectDev", library.DisConnectDev) &&
           resolve(handle, "SKF_GetDevState", library.GetDevState) &&
           resolve(handle, "SKF_GetDevInfo", library.GetDevInfo) &&
           resolve(handle, "SKF_SetLabel", library.SetLabel) &&
           resolve(handle, "SKF_Transmit", library.Transmit) &&
           resolve(handle, "SKF_DevAuth", library.DevAuth) &&
           resolve(handle, "SKF_ChangeDevAuthKey", library.ChangeDevAuthKey) &&
           resolve(handle, "EXF_GetLockHolder", library.GetLockHolder);
  return loaded ? &library : nullptr;
}

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
#include "skf_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace zq5::cli {
namespace {

// Opens the token library at run time and fills one process-wide table of function pointers from
// it. The first call to load_skf_library finds the file through open_library, then looks up each
// function by its exported name through resolve; later calls return the same table once that has
// succeeded. A failure at either stage yields nullptr and leaves its reason in the caller's
// string. The library is accepted only as a whole, so callers need not test single pointers before
// they use them.
constexpr const char* k_library_name = "libzelvar_q5.so.0";

// F is deduced from the table member, so the cast gives the pointer that member's type. The
// compiler cannot check that the name string belongs to the member: a mismatched pair would still
// load and then call the wrong function. `why` is written only on failure.
template <typename F>
bool resolve(void* handle, const char* name, F& out, std::string& why) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (out == nullptr) why = std::string(k_library_name) + " has no " + name;
  return out != nullptr;
}

// For a tool at /opt/zq5/bin/zq5 this gives /opt/zq5/bin, without the final slash. An empty result
// means the path could not be read, and open_library then skips its fallback places.
std::string executable_dir() {
  char path[4096];
  // readlink does not end its result with a null byte, so the string below is built from the
  // returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string text(path, static_cast<std::size_t>(n));
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// By name first (the system's search, the tool's run path), then beside an installed tool
// (../lib) and in the build tree (../../src/exports), where a loader that intercepts dlopen
// (sanitizers) would not apply the tool's run path.
void* open_library(std::string& why) {
  // RTLD_NOW makes a library with unresolved function references fail here rather than at some
  // later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards, so they are
  // reached through the handle.
  if (void* handle = dlopen(k_library_name, RTLD_NOW | RTLD_LOCAL)) return handle;
  // The text is copied at once, because later dl calls can replace it. It is also the error
  // finally reported: it concerns the normal search, not the fallback paths.
  const std::string first_error = dlerror();
  const std::string dir = executable_dir();
  for (const char* relative : {"/../lib/", "/../../src/exports/"}) {
    if (dir.empty()) break;
    // From /opt/zq5/bin the first candidate is /opt/zq5/bin/../lib/libzelvar_q5.so.0. A name with
    // a slash is opened as that path, without the loader's search.
    const std::string candidate = dir + relative + k_library_name;
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  why = "cannot load the token library: " + first_error;
  return nullptr;
}

}  // namespace

// Only success is remembered. After a failure the next call opens the library and looks up the
// names again, so a library that has become available in the meantime can still be picked up. The
// returned pointer refers to a static object: it stays valid while the process runs, and callers
// must not free it.
const skf_library* load_skf_library(std::string& why) {
  static skf_library library{};
  static bool loaded = false;
  if (loaded) return &library;
  // The handle stays open for the life of the process.
  void* handle = open_library(why);
  if (handle == nullptr) return nullptr;
  // The chain stops at the first name that is missing, so `why` names that one and the members
  // after it are not set. A function added to the table needs its own line here; without one its
  // member stays null although loading succeeds.
  loaded =
      resolve(handle, "SKF_EnumDev", library.EnumDev, why) &&
      resolve(handle, "SKF_ConnectDev", library.ConnectDev, why) &&
      resolve(handle, "SKF_DisConnectDev", library.DisConnectDev, why) &&
      resolve(handle, "SKF_GetDevState", library.GetDevState, why) &&
      resolve(handle, "SKF_GetDevInfo", library.GetDevInfo, why) &&
      resolve(handle, "SKF_SetLabel", library.SetLabel, why) &&
      resolve(handle, "SKF_Transmit", library.Transmit, why) &&
      resolve(handle, "SKF_DevAuth", library.DevAuth, why) &&
      resolve(handle, "SKF_ChangeDevAuthKey", library.ChangeDevAuthKey, why) &&
      resolve(handle, "EXF_GetLockHolder", library.GetLockHolder, why) &&
      resolve(handle, "SKF_LockDev", library.LockDev, why) &&
      resolve(handle, "SKF_UnlockDev", library.UnlockDev, why) &&
      resolve(handle, "EXF_ShareDevLock", library.ShareDevLock, why) &&
      resolve(handle, "SKF_WaitForDevEvent", library.WaitForDevEvent, why) &&
      resolve(handle, "SKF_CancelWaitForDevEvent", library.CancelWaitForDevEvent, why) &&
      resolve(handle, "SKF_CreateApplication", library.CreateApplication, why) &&
      resolve(handle, "SKF_EnumApplication", library.EnumApplication, why) &&
      resolve(handle, "SKF_DeleteApplication", library.DeleteApplication, why) &&
      resolve(handle, "SKF_OpenApplication", library.OpenApplication, why) &&
      resolve(handle, "SKF_CloseApplication", library.CloseApplication, why) &&
      resolve(handle, "SKF_VerifyPIN", library.VerifyPIN, why) &&
      resolve(handle, "SKF_ChangePIN", library.ChangePIN, why) &&
      resolve(handle, "SKF_GetPINInfo", library.GetPINInfo, why) &&
      resolve(handle, "SKF_UnblockPIN", library.UnblockPIN, why) &&
      resolve(handle, "SKF_ClearSecureState", library.ClearSecureState, why) &&
      resolve(handle, "SKF_CreateFile", library.CreateFile, why) &&
      resolve(handle, "SKF_DeleteFile", library.DeleteFile, why) &&
      resolve(handle, "SKF_EnumFiles", library.EnumFiles, why) &&
      resolve(handle, "SKF_GetFileInfo", library.GetFileInfo, why) &&
      resolve(handle, "SKF_ReadFile", library.ReadFile, why) &&
      resolve(handle, "SKF_WriteFile", library.WriteFile, why) &&
      resolve(handle, "SKF_CloseHandle", library.CloseHandle, why) &&
      resolve(handle, "SKF_GenRandom", library.GenRandom, why) &&
      resolve(handle, "SKF_SetSymmKey", library.SetSymmKey, why) &&
      resolve(handle, "SKF_EncryptInit", library.EncryptInit, why) &&
      resolve(handle, "SKF_EncryptUpdate", library.EncryptUpdate, why) &&
      resolve(handle, "SKF_EncryptFinal", library.EncryptFinal, why) &&
      resolve(handle, "SKF_DecryptInit", library.DecryptInit, why) &&
      resolve(handle, "SKF_DecryptUpdate", library.DecryptUpdate, why) &&
      resolve(handle, "SKF_DecryptFinal", library.DecryptFinal, why) &&
      resolve(handle, "SKF_MacInit", library.MacInit, why) &&
      resolve(handle, "SKF_MacUpdate", library.MacUpdate, why) &&
      resolve(handle, "SKF_MacFinal", library.MacFinal, why) &&
      resolve(handle, "SKF_CreateContainer", library.CreateContainer, why) &&
      resolve(handle, "SKF_DeleteContainer", library.DeleteContainer, why) &&
      resolve(handle, "SKF_OpenContainer", library.OpenContainer, why) &&
      resolve(handle, "SKF_CloseContainer", library.CloseContainer, why) &&
      resolve(handle, "SKF_EnumContainer", library.EnumContainer, why) &&
      resolve(handle, "SKF_GetContainerInfo", library.GetContainerInfo, why) &&
      resolve(handle, "SKF_ImportCertificate", library.ImportCertificate, why) &&
      resolve(handle, "SKF_ExportCertificate", library.ExportCertificate, why) &&
      resolve(handle, "SKF_DeleteCertificate", library.DeleteCertificate, why) &&
      resolve(handle, "SKF_DigestInit", library.DigestInit, why) &&
      resolve(handle, "SKF_DigestUpdate", library.DigestUpdate, why) &&
      resolve(handle, "SKF_DigestFinal", library.DigestFinal, why) &&
      resolve(handle, "SKF_ExportPublicKey", library.ExportPublicKey, why) &&
      resolve(handle, "SKF_GenECCKeyPair", library.GenECCKeyPair, why) &&
      resolve(handle, "SKF_ECCSignDataEx", library.ECCSignDataEx, why) &&
      resolve(handle, "SKF_ECCVerify", library.ECCVerify, why) &&
      resolve(handle, "SKF_ExtECCEncrypt", library.ExtECCEncrypt, why) &&
      resolve(handle, "SKF_ECCPrvKeyDecryptEx", library.ECCPrvKeyDecryptEx, why) &&
      resolve(handle, "SKF_GenRSAKeyPair", library.GenRSAKeyPair, why) &&
      resolve(handle, "SKF_ImportRSAKeyPair", library.ImportRSAKeyPair, why) &&
      resolve(handle, "EXF_X509Der2RSAPRIVATEKEYBLOB", library.X509Der2RSAPRIVATEKEYBLOB, why) &&
      resolve(handle, "SKF_RSASignData", library.RSASignData, why) &&
      resolve(handle, "SKF_RSAPrivateOperation", library.RSAPrivateOperation, why) &&
      resolve(handle, "SKF_RSAVerify", library.RSAVerify, why) &&
      resolve(handle, "SKF_ExtRSAEncrypt", library.ExtRSAEncrypt, why) &&
      resolve(handle, "SKF_RSADecrypt", library.RSADecrypt, why);
  // A partly filled table is never handed out; nullptr stands for it.
  return loaded ? &library : nullptr;
}

}  // namespace zq5::cli

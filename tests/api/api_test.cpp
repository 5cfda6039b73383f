// SPDX-License-Identifier: Apache-2.0
// Loads the library as SKF consumers do: dlopen, then every function by its standard name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace {

class api : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = zq5::test::fresh_token_dir();
    library = dlopen(ZQ5_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
  }
  void TearDown() override {
    if (library != nullptr) dlclose(library);
    std::filesystem::remove_all(dir);
  }
  template <typename F>
  F* resolve(const char* name) {
    return reinterpret_cast<F*>(dlsym(library, name));
  }
  void* library = nullptr;
  std::string dir;
};

TEST_F(api, every_export_resolves_by_its_standard_name_and_nothing_else_shows) {
  const char* names[] = {"SKF_EnumDev",           "SKF_ConnectDev",
                         "SKF_DisConnectDev",     "SKF_GetDevState",
                         "SKF_SetLabel",          "SKF_GetDevInfo",
                         "SKF_Transmit",          "SKF_DevAuth",
                         "SKF_ChangeDevAuthKey",  "SKF_CloseHandle",
                         "EXF_GetDeviceCount",    "EXF_AddConnectedDev",
                         "EXF_GetLockHolder",     "EXF_X509Der2RSAPRIVATEKEYBLOB",
                         "SKF_CreateContainer",   "SKF_DeleteContainer",
                         "SKF_OpenContainer",     "SKF_CloseContainer",
                         "SKF_EnumContainer",     "SKF_GetContainerType",
                         "SKF_GetContainerInfo",  "SKF_ImportCertificate",
                         "SKF_ExportCertificate", "SKF_DeleteCertificate",
                         "SKF_DigestInit",        "SKF_Digest",
                         "SKF_DigestUpdate",      "SKF_DigestFinal"};
  for (const char* name : names) EXPECT_NE(dlsym(library, name), nullptr) << name;
  // Internal names stay hidden.
  EXPECT_EQ(dlsym(library, "_ZN3zq55frame15map_status_wordEj"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN3zq55frame16last_status_wordE"), nullptr);
}

TEST_F(api, enumerates_connects_and_reads_a_token) {
  zq5::test::vtoken_process token(dir, "Q5API-1");
  ASSERT_TRUE(token.ready());
  auto enum_dev = resolve<decltype(SKF_EnumDev)>("SKF_EnumDev");
  auto connect = resolve<decltype(SKF_ConnectDev)>("SKF_ConnectDev");
  auto get_info = resolve<decltype(SKF_GetDevInfo)>("SKF_GetDevInfo");
  auto get_state = resolve<decltype(SKF_GetDevState)>("SKF_GetDevState");
  auto disconnect = resolve<decltype(SKF_DisConnectDev)>("SKF_DisConnectDev");
  auto close_handle = resolve<decltype(SKF_CloseHandle)>("SKF_CloseHandle");
  ASSERT_TRUE(enum_dev && connect && get_info && get_state && disconnect && close_handle);

  ULONG size = 0;
  ASSERT_EQ(enum_dev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, 9U);  // the exact length: the name, its zero byte, the closing zero byte
  std::vector<char> names(size);
  ASSERT_EQ(enum_dev(TRUE, names.data(), &size), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(std::string(names.data(), size), std::string("Q5API-1\0\0", 9));

  ULONG state = DEV_ABSENT_STATE;
  EXPECT_EQ(get_state(names.data(), &state), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));

  DEVHANDLE handle = nullptr;
  ASSERT_EQ(connect(names.data(), &handle), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ASSERT_EQ(get_info(handle, &info), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.SerialNumber, "Q5API-1");
  EXPECT_EQ(ULONG{info.Version.major}, 1U);
  EXPECT_EQ(close_handle(nullptr), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(disconnect(handle), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(disconnect(handle), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

}  // namespace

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
  const char* names[] = {"SKF_EnumDev",
                         "SKF_ConnectDev",
                         "SKF_DisConnectDev",
                         "SKF_GetDevState",
                         "SKF_SetLabel",
                         "SKF_GetDevInfo",
                         "SKF_Transmit",
                         "SKF_DevAuth",
                         "SKF_ChangeDevAuthKey",
                         "SKF_CloseHandle",
                         "EXF_GetDeviceCount",
                         "EXF_AddConnectedDev",
                         "EXF_GetLockHolder",
                         "EXF_X509Der2RSAPRIVATEKEYBLOB",
                         "SKF_GenRandom",
                         "SKF_GenerateKey",
                         "SKF_SetSymmKey",
                         "SKF_EncryptInit",
                         "SKF_Encrypt",
                         "SKF_EncryptUpdate",
                         "SKF_EncryptUpdateHS",
                         "SKF_EncryptFinal",
                         "SKF_DecryptInit",
                         "SKF_Decrypt",
                         "SKF_DecryptUpdate",
                         "SKF_DecryptUpdateHS",
                         "SKF_DecryptFinal",
                         "SKF_MacInit",
                         "SKF_MacUpdate",
                         "SKF_Mac",
                         "SKF_MacFinal",
                         "SKF_CreateContainer",
                         "SKF_DeleteContainer",
                         "SKF_OpenContainer",
                         "SKF_CloseContainer",
                         "SKF_EnumContainer",
                         "SKF_GetContainerType",
                         "SKF_GetContainerInfo",
                         "SKF_ImportCertificate",
                         "SKF_ExportCertificate",
                         "SKF_DeleteCertificate",
                         "SKF_DigestInit",
                         "SKF_Digest",
                         "SKF_DigestUpdate",
                         "SKF_DigestFinal"};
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

// Device authentication as SKF consumers commonly derive the cryptogram: a challenge from the
// token, the authentication key set as a session key with the device's algorithm, one encryption
// with a zeroed parameter block, then SKF_DevAuth.
TEST_F(api, device_authentication_through_the_cipher_exports) {
  zq5::test::vtoken_process token(dir, "Q5API-2");
  ASSERT_TRUE(token.ready());
  auto connect = resolve<decltype(SKF_ConnectDev)>("SKF_ConnectDev");
  auto get_info = resolve<decltype(SKF_GetDevInfo)>("SKF_GetDevInfo");
  auto gen_random = resolve<decltype(SKF_GenRandom)>("SKF_GenRandom");
  auto set_symm_key = resolve<decltype(SKF_SetSymmKey)>("SKF_SetSymmKey");
  auto encrypt_init = resolve<decltype(SKF_EncryptInit)>("SKF_EncryptInit");
  auto encrypt = resolve<decltype(SKF_Encrypt)>("SKF_Encrypt");
  auto dev_auth = resolve<decltype(SKF_DevAuth)>("SKF_DevAuth");
  auto close_handle = resolve<decltype(SKF_CloseHandle)>("SKF_CloseHandle");
  auto disconnect = resolve<decltype(SKF_DisConnectDev)>("SKF_DisConnectDev");
  ASSERT_TRUE(connect && get_info && gen_random && set_symm_key && encrypt_init && encrypt &&
              dev_auth && close_handle && disconnect);
  char name[] = "Q5API-2";
  DEVHANDLE device = nullptr;
  ASSERT_EQ(connect(name, &device), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ASSERT_EQ(get_info(device, &info), static_cast<ULONG>(SAR_OK));

  auto attempt = [&](std::string key_text) {
    BYTE challenge[16] = {};
    EXPECT_EQ(gen_random(device, challenge, 8), static_cast<ULONG>(SAR_OK));
    HANDLE key = nullptr;
    EXPECT_EQ(
        set_symm_key(device, reinterpret_cast<BYTE*>(key_text.data()), info.DevAuthAlgId, &key),
        static_cast<ULONG>(SAR_OK));
    BLOCKCIPHERPARAM zeroed{};
    EXPECT_EQ(encrypt_init(key, zeroed), static_cast<ULONG>(SAR_OK));
    BYTE cryptogram[16] = {};
    ULONG length = sizeof cryptogram;
    EXPECT_EQ(encrypt(key, challenge, 16, cryptogram, &length), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, 16U);
    EXPECT_EQ(close_handle(key), static_cast<ULONG>(SAR_OK));
    return dev_auth(device, cryptogram, length);
  };
  EXPECT_NE(attempt("8765432187654321"), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(attempt("1234567812345678"), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(disconnect(device), static_cast<ULONG>(SAR_OK));
}

}  // namespace

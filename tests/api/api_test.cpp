// SPDX-License-Identifier: Apache-2.0
// Loads the library as SKF consumers do: dlopen, then every function by its standard name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace {

// Drives the built library only through dlopen and dlsym, so the tests see the symbols and calling
// conventions that an SKF consumer sees. The fixture gives each test a fresh token directory and
// its own library handle. Apart from the symbol check, a test starts a virtual token on that
// directory, resolves typed function pointers and passes the handles from one call to the next,
// from connecting to disconnecting. The two later tests also authenticate the device by encrypting
// a challenge with a session key, and the last has OpenSSL verify a signature made on the token.
class api : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is why
  // TearDown checks the library handle for null.
  void SetUp() override {
    dir = zq5::test::fresh_token_dir();
    // RTLD_NOW makes an unresolved dependency fail here rather than at some later call. RTLD_LOCAL
    // keeps the library's symbols out of the global scope, so they are reached through this
    // handle.
    library = dlopen(ZQ5_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
  }
  // Runs after the locals of the test body are destroyed, so the token object is gone before its
  // directory is removed. Pointers obtained through resolve are dead once dlclose unloads the
  // library.
  void TearDown() override {
    if (library != nullptr) dlclose(library);
    std::filesystem::remove_all(dir);
  }
  // F is a function type taken with decltype from the public header, which is unevaluated and
  // needs no link against the library. Nothing ties the type to the string: a mismatched pair
  // compiles and then calls through the wrong signature. A missing symbol gives nullptr, so
  // callers check the result before the first call.
  template <typename F>
  F* resolve(const char* name) {
    return reinterpret_cast<F*>(dlsym(library, name));
  }
  void* library = nullptr;
  std::string dir;
};

// Looks symbols up without calling them, so it needs no token. The hidden side is checked by two
// mangled names, not by a scan of the symbol table.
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
                         "EXF_ShareDevLock",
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
                         "SKF_DigestFinal",
                         "SKF_GenECCKeyPair",
                         "SKF_ImportECCKeyPair",
                         "SKF_ECCSignData",
                         "SKF_ECCSignDataEx",
                         "SKF_ECCVerify",
                         "SKF_ExtECCVerify",
                         "SKF_ExtECCEncrypt",
                         "SKF_PrvKeyDecrypt",
                         "SKF_ECCPrvKeyDecrypt",
                         "SKF_ECCPrvKeyDecryptEx",
                         "SKF_ECCExportSessionKey",
                         "SKF_ECCExportSessionKeyByHandle",
                         "SKF_ImportExtECCKeyPair",
                         "SKF_GenExtECCKeyPair",
                         "SKF_ExtECCSign",
                         "SKF_ExtECCDecrypt",
                         "SKF_GenerateAgreementDataWithECC",
                         "SKF_GenerateAgreementDataAndKeyWithECC",
                         "SKF_GenerateKeyWithECC",
                         "SKF_ExportPublicKey",
                         "SKF_ImportSessionKey",
                         "SKF_ImportSessionKeyEx"};
  // EXPECT keeps the loop going, so one run reports all the missing names.
  for (const char* name : names) EXPECT_NE(dlsym(library, name), nullptr) << name;
  // Internal names stay hidden.
  EXPECT_EQ(dlsym(library, "_ZN3zq55frame15map_status_wordEj"), nullptr);
  // This name is a variable, the one above a function taking an unsigned int. A rename or a
  // changed signature in the library must be followed in these strings, because a stale name gives
  // nullptr too.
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
  // Stops the test before a null function pointer could be called.
  ASSERT_TRUE(enum_dev && connect && get_info && get_state && disconnect && close_handle);

  // With a null buffer the call reports only the length needed; the second call takes the same
  // variable as the buffer's capacity.
  ULONG size = 0;
  ASSERT_EQ(enum_dev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_OK));
  // A second token in the list would make this longer, so the check also shows that only the token
  // started here is seen.
  EXPECT_EQ(size, 9U);  // the exact length: the name, its zero byte, the closing zero byte
  std::vector<char> names(size);
  ASSERT_EQ(enum_dev(TRUE, names.data(), &size), static_cast<ULONG>(SAR_OK));
  // Both strings are built with explicit lengths, because a constructor working from the pointer
  // alone would stop at the first zero byte and miss the list's ending: 7 characters plus 2 zeros
  // make 9.
  ASSERT_EQ(std::string(names.data(), size), std::string("Q5API-1\0\0", 9));

  // Starts at the opposite value, so a call that returned SAR_OK without writing the state would
  // fail the check below.
  ULONG state = DEV_ABSENT_STATE;
  // The name list serves as a device name here, since its first zero byte ends the first entry.
  EXPECT_EQ(get_state(names.data(), &state), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));

  DEVHANDLE handle = nullptr;
  ASSERT_EQ(connect(names.data(), &handle), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ASSERT_EQ(get_info(handle, &info), static_cast<ULONG>(SAR_OK));
  EXPECT_STREQ(info.SerialNumber, "Q5API-1");
  // Widened to ULONG so that it is compared and printed as a number, not as a character.
  EXPECT_EQ(ULONG{info.Version.major}, 1U);
  EXPECT_EQ(close_handle(nullptr), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(disconnect(handle), static_cast<ULONG>(SAR_OK));
  // The handle is stale after the first disconnect. The expected code differs from the one for the
  // null handle above.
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
  // A writable array, because the SKF functions take non-const strings and a literal would not
  // convert.
  char name[] = "Q5API-2";
  DEVHANDLE device = nullptr;
  ASSERT_EQ(connect(name, &device), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ASSERT_EQ(get_info(device, &info), static_cast<ULONG>(SAR_OK));

  // Makes one full authentication with the given key and returns the token's verdict for the
  // caller to judge. The checks inside are EXPECT because ASSERT returns void, which a lambda
  // returning a value cannot do. The key text is taken by value to give the call a writable copy.
  auto attempt = [&](std::string key_text) {
    // Only the first 8 bytes are drawn from the token; the other 8 stay zero and fill the input up
    // to the 16 bytes encrypted below.
    BYTE challenge[16] = {};
    EXPECT_EQ(gen_random(device, challenge, 8), static_cast<ULONG>(SAR_OK));
    HANDLE key = nullptr;
    EXPECT_EQ(
        set_symm_key(device, reinterpret_cast<BYTE*>(key_text.data()), info.DevAuthAlgId, &key),
        static_cast<ULONG>(SAR_OK));
    // A padding type of zero means no padding, so 16 bytes in give 16 bytes out. With padding type
    // 1 and a 16-byte block the call would need 16 + 16 = 32 bytes and refuse this buffer as too
    // small.
    BLOCKCIPHERPARAM zeroed{};
    EXPECT_EQ(encrypt_init(key, zeroed), static_cast<ULONG>(SAR_OK));
    BYTE cryptogram[16] = {};
    ULONG length = sizeof cryptogram;
    EXPECT_EQ(encrypt(key, challenge, 16, cryptogram, &length), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, 16U);
    EXPECT_EQ(close_handle(key), static_cast<ULONG>(SAR_OK));
    return dev_auth(device, cryptogram, length);
  };
  // The wrong key goes first, so the next line also shows that a refused attempt does not block a
  // correct one with a new challenge.
  EXPECT_NE(attempt("8765432187654321"), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(attempt("1234567812345678"), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(disconnect(device), static_cast<ULONG>(SAR_OK));
}

// The common client flow of an SM2 signer: lock the token, authenticate the device, open the
// application, verify the user PIN, open the container, check that it is SM2, export the signing
// key, sign SM3(Z || M) made by the digest functions, clear the security state, close the
// application and then the container, unlock, disconnect. OpenSSL checks the signature.
TEST_F(api, an_sm2_signer_signs_in_the_common_order_and_openssl_agrees) {
  zq5::test::vtoken_process token(dir, "Q5API-3");
  ASSERT_TRUE(token.ready());
// Builds the type and the string from one token, so the two cannot disagree: ZQ5_RESOLVE(LockDev)
// declares LockDev with the type of SKF_LockDev and looks up "SKF_LockDev".
#define ZQ5_RESOLVE(name) auto name = resolve<decltype(SKF_##name)>("SKF_" #name)
  ZQ5_RESOLVE(ConnectDev);
  ZQ5_RESOLVE(DisConnectDev);
  ZQ5_RESOLVE(GetDevInfo);
  ZQ5_RESOLVE(LockDev);
  ZQ5_RESOLVE(UnlockDev);
  ZQ5_RESOLVE(GenRandom);
  ZQ5_RESOLVE(SetSymmKey);
  ZQ5_RESOLVE(EncryptInit);
  ZQ5_RESOLVE(Encrypt);
  ZQ5_RESOLVE(DevAuth);
  ZQ5_RESOLVE(CloseHandle);
  ZQ5_RESOLVE(CreateApplication);
  ZQ5_RESOLVE(OpenApplication);
  ZQ5_RESOLVE(CloseApplication);
  ZQ5_RESOLVE(VerifyPIN);
  ZQ5_RESOLVE(ClearSecureState);
  ZQ5_RESOLVE(CreateContainer);
  ZQ5_RESOLVE(OpenContainer);
  ZQ5_RESOLVE(CloseContainer);
  ZQ5_RESOLVE(GetContainerType);
  ZQ5_RESOLVE(GenECCKeyPair);
  ZQ5_RESOLVE(ExportPublicKey);
  ZQ5_RESOLVE(DigestInit);
  ZQ5_RESOLVE(Digest);
  ZQ5_RESOLVE(ECCSignData);
#undef ZQ5_RESOLVE
  ASSERT_TRUE(ConnectDev && DisConnectDev && GetDevInfo && LockDev && UnlockDev && GenRandom &&
              SetSymmKey && EncryptInit && Encrypt && DevAuth && CloseHandle && CreateApplication &&
              OpenApplication && CloseApplication && VerifyPIN && ClearSecureState &&
              CreateContainer && OpenContainer && CloseContainer && GetContainerType &&
              GenECCKeyPair && ExportPublicKey && DigestInit && Digest && ECCSignData);
  char name[] = "Q5API-3";
  char app_name[] = "SIGNER";
  char admin[] = "admin-pin";
  char user[] = "user-pin";
  char container_name[] = "sign-key";
  ULONG retries = 0;

  // Issued beforehand: an application with an SM2 container.
  {
    // The handles live in this block only. What the signing part uses later must be found again by
    // name on the token.
    DEVHANDLE device = nullptr;
    ASSERT_EQ(ConnectDev(name, &device), static_cast<ULONG>(SAR_OK));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(CreateApplication(device, app_name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app),
              static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(VerifyPIN(app, USER_TYPE, user, &retries), static_cast<ULONG>(SAR_OK));
    HCONTAINER container = nullptr;
    ASSERT_EQ(CreateContainer(app, container_name, &container), static_cast<ULONG>(SAR_OK));
    ECCPUBLICKEYBLOB key{};
    // The returned public key is dropped here; the signing part exports it from the container
    // instead.
    ASSERT_EQ(GenECCKeyPair(container, SGD_SM2_1, &key), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(CloseContainer(container), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(CloseApplication(app), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(DisConnectDev(device), static_cast<ULONG>(SAR_OK));
  }

  DEVHANDLE device = nullptr;
  ASSERT_EQ(ConnectDev(name, &device), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(LockDev(device, 5000), static_cast<ULONG>(SAR_OK));
  DEVINFO info{};
  ASSERT_EQ(GetDevInfo(device, &info), static_cast<ULONG>(SAR_OK));
  BYTE challenge[16] = {};
  ASSERT_EQ(GenRandom(device, challenge, 8), static_cast<ULONG>(SAR_OK));
  char devauth_key[] = "1234567812345678";
  HANDLE session = nullptr;
  ASSERT_EQ(SetSymmKey(device, reinterpret_cast<BYTE*>(devauth_key), info.DevAuthAlgId, &session),
            static_cast<ULONG>(SAR_OK));
  BLOCKCIPHERPARAM zeroed{};
  ASSERT_EQ(EncryptInit(session, zeroed), static_cast<ULONG>(SAR_OK));
  BYTE cryptogram[16] = {};
  ULONG cryptogram_length = sizeof cryptogram;
  ASSERT_EQ(Encrypt(session, challenge, 16, cryptogram, &cryptogram_length),
            static_cast<ULONG>(SAR_OK));
  // The cryptogram is already in host memory, so the session key can go before DevAuth uses the
  // result.
  ASSERT_EQ(CloseHandle(session), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(DevAuth(device, cryptogram, cryptogram_length), static_cast<ULONG>(SAR_OK));

  HAPPLICATION app = nullptr;
  ASSERT_EQ(OpenApplication(device, app_name, &app), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(VerifyPIN(app, USER_TYPE, user, &retries), static_cast<ULONG>(SAR_OK));
  HCONTAINER container = nullptr;
  ASSERT_EQ(OpenContainer(app, container_name, &container), static_cast<ULONG>(SAR_OK));
  ULONG type = 0;
  ASSERT_EQ(GetContainerType(container, &type), static_cast<ULONG>(SAR_OK));
  // In the SKF interface 2 stands for an ECC container and 1 for an RSA one.
  ASSERT_EQ(type, 2U);
  ECCPUBLICKEYBLOB key{};
  ULONG key_length = 0;
  // TRUE asks for the signing key pair, the one GenECCKeyPair made.
  ASSERT_EQ(ExportPublicKey(container, TRUE, nullptr, &key_length), static_cast<ULONG>(SAR_OK));
  // 4 bytes of BitLen plus two 64-byte coordinates: 4 + 64 + 64 = 132. The next call writes these
  // bytes straight over the struct, so its layout must match without padding.
  ASSERT_EQ(key_length, 132U);
  ASSERT_EQ(ExportPublicKey(container, TRUE, reinterpret_cast<BYTE*>(&key), &key_length),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(key.BitLen, 256U);

  // The signer ID, unrelated to the device key despite the equal text. OpenSSL must be given the
  // same 16 bytes further down, or its Z differs and verification fails.
  unsigned char id[] = "1234567812345678";
  char message[] = "the document to sign";
  HANDLE hash = nullptr;
  // Passing the public key and the ID makes the hash start with Z; the message then follows in
  // Digest.
  ASSERT_EQ(DigestInit(device, SGD_SM3, &key, id, 16, &hash), static_cast<ULONG>(SAR_OK));
  BYTE digest[32] = {};
  ULONG digest_length = sizeof digest;
  ASSERT_EQ(Digest(hash, reinterpret_cast<BYTE*>(message), static_cast<ULONG>(std::strlen(message)),
                   digest, &digest_length),
            static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(CloseHandle(hash), static_cast<ULONG>(SAR_OK));
  ECCSIGNATUREBLOB signature{};
  // The token signs these 32 bytes as they are, so Z and the message must already be hashed in.
  ASSERT_EQ(ECCSignData(container, digest, digest_length, &signature), static_cast<ULONG>(SAR_OK));

  ASSERT_EQ(ClearSecureState(app), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(CloseApplication(app), static_cast<ULONG>(SAR_OK));
  // The container went with its application: closing it now is refused, and harms nothing.
  EXPECT_EQ(CloseContainer(container), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  ASSERT_EQ(UnlockDev(device), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(DisConnectDev(device), static_cast<ULONG>(SAR_OK));

  // OpenSSL: the public key, the ID and the message give the digest the token signed.
  std::vector<std::uint8_t> spki = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                    0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                    0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
  // Each coordinate sits right-aligned in a 64-byte field, so a 256-bit value takes bytes 32 to
  // 63. X must precede Y.
  spki.insert(spki.end(), key.XCoordinate + 32, key.XCoordinate + 64);
  spki.insert(spki.end(), key.YCoordinate + 32, key.YCoordinate + 64);
  // d2i_PUBKEY advances the pointer it is given, hence a separate variable.
  const unsigned char* p = spki.data();
  EVP_PKEY* public_key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(public_key, nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them and they must not be
  // freed separately. As with the coordinates, the value is in the last 32 bytes of each field.
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.r + 32, 32, nullptr),
                 BN_bin2bn(signature.s + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, which OPENSSL_free releases below. The verify
  // call expects this DER form, not the raw pair.
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(public_key, nullptr);
  // The ID has to be set before the verify init and the message, because Z is hashed ahead of the
  // message.
  EVP_PKEY_CTX_set1_id(ctx, id, 16);
  EVP_MD_CTX_set_pkey_ctx(md, ctx);
  EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, public_key), 1);
  // OpenSSL hashes Z and the message itself, so a result of 1 confirms the token's digest, its
  // signature and the exported key together.
  EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<std::size_t>(der_length),
                             reinterpret_cast<unsigned char*>(message), std::strlen(message)),
            1);
  EVP_MD_CTX_free(md);
  // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so freeing md does not
  // free it.
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(public_key);
}

}  // namespace

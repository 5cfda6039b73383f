// SPDX-License-Identifier: Apache-2.0
// Applications, PINs and files through the library against zq5-vtoken processes, whose card OS
// enforces them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/sm4.h"
#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

constexpr ULONG k_ok = SAR_OK;

// The SKF functions take char*, not const char*, so literals are first copied into strings. The
// pointer is valid only while the string lives and is not resized.
char* text(std::string& s) {
  return s.data();
}

// Gives two upper-case digits per byte, "Zq" becoming "5A71". The loop variable is unsigned so
// that bytes above 0x7F do not turn into negative indexes.
std::string hex_of(const std::string& s) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    out += k_hex[c >> 4];
    out += k_hex[c & 0x0F];
  }
  return out;
}

class system_applications : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_token_dir();
    DEVHANDLE scratch[32];
    EXF_GetDeviceCount(scratch);  // drops every handle earlier tests left
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A failed connection is recorded but does not stop the test; the caller then gets whatever the
  // handle holds, null unless the library wrote to it.
  DEVHANDLE connect(const char* serial) {
    DEVHANDLE handle = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(serial), &handle), k_ok);
    return handle;
  }

  // Device authentication with the virtual token's factory key.
  static ULONG authenticate(DEVHANDLE handle) {
    BYTE challenge_command[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    BYTE answer[16] = {};
    ULONG length = sizeof answer;
    // The status is returned instead of asserted, because one test expects authentication to fail.
    if (const ULONG s =
            SKF_Transmit(handle, challenge_command, sizeof challenge_command, answer, &length);
        s != SAR_OK) {
      return s;
    }
    // The eight challenge bytes fill the first half of one 16-byte SM4 block and the other half
    // stays zero; the block is then encrypted in place.
    std::array<std::uint8_t, 16> cryptogram{};
    std::memcpy(cryptogram.data(), answer, 8);
    const std::array<std::uint8_t, 16> key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                              '1', '2', '3', '4', '5', '6', '7', '8'};
    crypto::sm4_encrypt_ecb(key, cryptogram, cryptogram.size());
    return SKF_DevAuth(handle, cryptogram.data(), 16);
  }

  // The tests rely on these fixed values: administrator PIN "admin-pin-1" with 3 tries, user PIN
  // "123456" with 5 tries unless the caller says otherwise.
  static HAPPLICATION create(DEVHANDLE device, const char* name, ULONG user_tries = 5) {
    std::string n = name;
    std::string admin = "admin-pin-1";
    std::string user = "123456";
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(device, text(n), text(admin), 3, text(user), user_tries,
                                    SECURE_ANYONE_ACCOUNT, &app),
              k_ok);
    return app;
  }

  // Splits a list of NUL-terminated names closed by an empty one. For "A", "BC" the size is 6:
  // names start at 0 and 2, and the NUL at 5 ends the loop. The size bound also stops a list that
  // lacks the closing NUL.
  static std::vector<std::string> names(const std::vector<char>& list, ULONG size) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < size && list[at] != '\0') {
      out.emplace_back(&list[at]);
      at += out.back().size() + 1;
    }
    return out;
  }

  // Asks twice: the null buffer gets the size needed, the second call fills a buffer of that size.
  static std::vector<std::string> applications(DEVHANDLE device) {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(device, nullptr, &size), k_ok);
    std::vector<char> list(size);
    EXPECT_EQ(SKF_EnumApplication(device, list.data(), &size), k_ok);
    return names(list, size);
  }

  // Returns the raw status, so that tests can expect refusals as well as success.
  static ULONG verify(HAPPLICATION app, ULONG type, const char* pin, ULONG* tries) {
    std::string p = pin;
    return SKF_VerifyPIN(app, type, text(p), tries);
  }

  std::string dir;
};

TEST_F(system_applications, the_whole_life_of_an_application) {
  vtoken_process token(dir, "Q5APP-LIFE");
  ASSERT_TRUE(token.ready());
  DEVHANDLE device = connect("Q5APP-LIFE");
  HAPPLICATION app = create(device, "WALLET");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(applications(device), std::vector<std::string>{"WALLET"});
  {
    std::string n = "WALLET";
    std::string pin = "123456";
    HAPPLICATION again = nullptr;
    EXPECT_EQ(SKF_CreateApplication(device, text(n), text(pin), 3, text(pin), 3,
                                    SECURE_ANYONE_ACCOUNT, &again),
              static_cast<ULONG>(SAR_APPLICATION_EXISTS));
    // The refused call must leave the handle untouched.
    EXPECT_EQ(again, nullptr);
  }

  ULONG tries = 0;
  // The file below is readable and writable only in the user's state, so the user PIN comes first.
  ASSERT_EQ(verify(app, USER_TYPE, "123456", &tries), k_ok);
  std::string file = "notes";
  ASSERT_EQ(SKF_CreateFile(app, text(file), 5, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), k_ok);
  BYTE data[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(SKF_WriteFile(app, text(file), 0, data, sizeof data), k_ok);
  BYTE back[16] = {};
  // Capacity on the way in, bytes read on the way out: 16 are asked for and the 5-byte file gives
  // 5.
  ULONG length = sizeof back;
  ASSERT_EQ(SKF_ReadFile(app, text(file), 0, sizeof back, back, &length), k_ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), length), "hello");
  FILEATTRIBUTE info{};
  ASSERT_EQ(SKF_GetFileInfo(app, text(file), &info), k_ok);
  // The braces copy the field into a temporary, so the macro does not bind a reference to the
  // structure's own member.
  EXPECT_EQ(ULONG{info.FileSize}, 5U);
  EXPECT_EQ(ULONG{info.ReadRights}, static_cast<ULONG>(SECURE_USER_ACCOUNT));

  // A second handle of the same application; closing one leaves the other.
  HAPPLICATION second = nullptr;
  std::string name = "WALLET";
  ASSERT_EQ(SKF_OpenApplication(device, text(name), &second), k_ok);
  ASSERT_EQ(SKF_CloseApplication(app), k_ok);
  EXPECT_EQ(SKF_CloseApplication(app), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  // Goes through the second handle after the first was closed, which shows that closing one handle
  // does not end the other.
  ASSERT_EQ(SKF_DeleteFile(second, text(file)), k_ok);

  // Deleting needs device authentication on this connection.
  EXPECT_EQ(SKF_DeleteApplication(device, text(name)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(applications(device), std::vector<std::string>{"WALLET"});
  ASSERT_EQ(authenticate(device), k_ok);
  ASSERT_EQ(SKF_DeleteApplication(device, text(name)), k_ok);
  EXPECT_TRUE(applications(device).empty());
  // This handle was never closed by the test; deleting the application is what made it stale.
  EXPECT_EQ(SKF_CloseApplication(second), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  EXPECT_EQ(SKF_OpenApplication(device, text(name), &second),
            static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
}

TEST_F(system_applications, a_blocked_pin_stays_blocked_until_the_administrator_unblocks_it) {
  // Both token processes below use the same state file. The inner scope ends the first one before
  // the second starts, so whatever the second knows came from that file.
  const std::string state = dir + "/state";
  {
    vtoken_process token(dir, "Q5APP-PIN", {"--state", state});
    ASSERT_TRUE(token.ready());
    DEVHANDLE device = connect("Q5APP-PIN");
    HAPPLICATION app = create(device, "BANK", 3);
    // A value no counter here can reach, so the checks below prove that the call wrote the
    // remaining tries.
    ULONG tries = 99;
    EXPECT_EQ(verify(app, USER_TYPE, "000000", &tries), static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(tries, 2U);
    EXPECT_EQ(verify(app, USER_TYPE, "000000", &tries), static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(tries, 1U);
    // With a limit of 3 the wrong guesses leave 2, 1 and 0, and the one that uses up the last try
    // already reports the lock instead of an incorrect PIN.
    EXPECT_EQ(verify(app, USER_TYPE, "000000", &tries), static_cast<ULONG>(SAR_PIN_LOCKED));
    EXPECT_EQ(tries, 0U);
    // Blocked: even the right PIN is refused.
    EXPECT_EQ(verify(app, USER_TYPE, "123456", &tries), static_cast<ULONG>(SAR_PIN_LOCKED));
    SKF_DisConnectDev(device);
  }
  vtoken_process token(dir, "Q5APP-PIN", {"--state", state});
  ASSERT_TRUE(token.ready());
  DEVHANDLE device = connect("Q5APP-PIN");
  HAPPLICATION app = nullptr;
  std::string name = "BANK";
  ASSERT_EQ(SKF_OpenApplication(device, text(name), &app), k_ok);
  ULONG max = 0;
  // Starts at 9 so that the expected 0 must have come from the token.
  ULONG left = 9;
  BOOL is_default = 0;
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &is_default), k_ok);
  EXPECT_EQ(max, 3U);
  EXPECT_EQ(left, 0U);  // the restart gave no try back
  ULONG tries = 99;
  EXPECT_EQ(verify(app, USER_TYPE, "123456", &tries), static_cast<ULONG>(SAR_PIN_LOCKED));

  std::string wrong_admin = "not-the-admin";
  std::string admin = "admin-pin-1";
  std::string fresh = "654321";
  EXPECT_EQ(SKF_UnblockPIN(app, text(wrong_admin), text(fresh), &tries),
            static_cast<ULONG>(SAR_PIN_INCORRECT));
  // The administrator PIN has its own counter: one wrong attempt out of the 3 set at creation
  // leaves 2.
  EXPECT_EQ(tries, 2U);
  // Unblocking also sets a new user PIN, which the next line verifies in place of "123456".
  ASSERT_EQ(SKF_UnblockPIN(app, text(admin), text(fresh), &tries), k_ok);
  EXPECT_EQ(verify(app, USER_TYPE, "654321", &tries), k_ok);
  std::string old_pin = "654321";
  std::string new_pin = "ABCDEFGHIJKLMNOP";  // 16 characters
  ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, text(old_pin), text(new_pin), &tries), k_ok);
  EXPECT_EQ(verify(app, USER_TYPE, "ABCDEFGHIJKLMNOP", &tries), k_ok);
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &is_default), k_ok);
  // The user counter is back at its full limit of 3 after the unblock and the successful
  // verifications.
  EXPECT_EQ(left, 3U);
  EXPECT_EQ(is_default, 0);
}

TEST_F(system_applications, files_round_trip_at_the_transfer_block_edges) {
  vtoken_process token(dir, "Q5APP-FILES");
  ASSERT_TRUE(token.ready());
  DEVHANDLE device = connect("Q5APP-FILES");
  DEVINFO dev{};
  ASSERT_EQ(SKF_GetDevInfo(device, &dev), k_ok);
  // Read from the token, not fixed here, so the sizes tested below follow the block the device
  // reports. It must exceed 16 for block - 1 to be a meaningful edge.
  const ULONG block = dev.MaxBufferSize;  // the transfer block
  ASSERT_GT(block, 16U);
  HAPPLICATION app = create(device, "DATA");
  ULONG tries = 0;
  ASSERT_EQ(verify(app, USER_TYPE, "123456", &tries), k_ok);
  // An empty file, a single byte, one byte either side of a full block, the block itself, and a
  // long file that may take many transfers.
  for (const ULONG size : {ULONG{0}, ULONG{1}, block - 1, block, block + 1, ULONG{65535}}) {
    SCOPED_TRACE(size);
    std::string name = "f" + std::to_string(size);
    ASSERT_EQ(SKF_CreateFile(app, text(name), size, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT),
              k_ok);
    std::vector<BYTE> data(size);
    // Neighbouring bytes differ by 7 and the size shifts the whole pattern, so data from another
    // file is unlikely to match. For size 65535 the first two bytes are 255 and 6.
    for (ULONG i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i * 7 + size);
    ASSERT_EQ(SKF_WriteFile(app, text(name), 0, data.data(), size), k_ok);
    // One byte more than the file holds, filled with 0xEE, leaves room for the read past the end.
    std::vector<BYTE> back(size + 1, 0xEE);
    ULONG length = size + 1;
    // Asks for one byte beyond the end, except for the largest file, where the request stays at
    // 65535.
    ASSERT_EQ(SKF_ReadFile(app, text(name), 0, size + (size < 65535 ? 1 : 0), back.data(), &length),
              k_ok);
    EXPECT_EQ(length, size);  // a read past the end comes back short
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  }
}

TEST_F(system_applications, file_access_follows_the_pin_state) {
  vtoken_process token(dir, "Q5APP-RIGHTS");
  ASSERT_TRUE(token.ready());
  DEVHANDLE device = connect("Q5APP-RIGHTS");
  HAPPLICATION app = create(device, "SAFE");
  ULONG tries = 0;
  std::string user_file = "user-only";
  std::string admin_file = "admin-only";
  // The administrator creates both files, including the one that only the user may read or write
  // afterwards.
  ASSERT_EQ(verify(app, ADMIN_TYPE, "admin-pin-1", &tries), k_ok);
  ASSERT_EQ(SKF_CreateFile(app, text(user_file), 4, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT),
            k_ok);
  // The read right comes before the write right: anyone may read this file, only the administrator
  // may write it.
  ASSERT_EQ(SKF_CreateFile(app, text(admin_file), 4, SECURE_ANYONE_ACCOUNT, SECURE_ADM_ACCOUNT),
            k_ok);
  BYTE data[4] = {1, 2, 3, 4};
  BYTE back[4] = {};
  ULONG length = sizeof back;
  // The administrator's state does not open the user's file.
  EXPECT_EQ(SKF_WriteFile(app, text(user_file), 0, data, 4),
            static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(SKF_WriteFile(app, text(admin_file), 0, data, 4), k_ok);
  // The same write succeeded one line earlier, so its refusal afterwards can only come from the
  // cleared state.
  ASSERT_EQ(SKF_ClearSecureState(app), k_ok);
  EXPECT_EQ(SKF_WriteFile(app, text(admin_file), 0, data, 4),
            static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(SKF_ReadFile(app, text(admin_file), 0, 4, back, &length), k_ok);  // anyone reads
  EXPECT_EQ(SKF_ReadFile(app, text(user_file), 0, 4, back, &length),
            static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(verify(app, USER_TYPE, "123456", &tries), k_ok);
  EXPECT_EQ(SKF_WriteFile(app, text(user_file), 0, data, 4), k_ok);
  // The length is both input and output, so it is set to the buffer size again before reuse.
  length = sizeof back;
  EXPECT_EQ(SKF_ReadFile(app, text(user_file), 0, 4, back, &length), k_ok);
  EXPECT_EQ(std::memcmp(back, data, 4), 0);
}

TEST_F(system_applications, lists_come_whole_across_pages) {
  // With two names to a page, five applications need three pages (2, 2, 1) and the seven files
  // below need four (2, 2, 2, 1). The expected lists are in creation order.
  vtoken_process token(dir, "Q5APP-PAGES", {"--list-page", "2"});
  ASSERT_TRUE(token.ready());
  DEVHANDLE device = connect("Q5APP-PAGES");
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("APP" + std::to_string(i));
    ASSERT_NE(create(device, expected.back().c_str()), nullptr);
  }
  EXPECT_EQ(applications(device), expected);
  HAPPLICATION app = create(device, "FILES");
  ULONG tries = 0;
  ASSERT_EQ(verify(app, USER_TYPE, "123456", &tries), k_ok);
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) {
    files.push_back("file-" + std::to_string(i));
    ASSERT_EQ(
        SKF_CreateFile(app, text(files.back()), 1, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
        k_ok);
  }
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumFiles(app, nullptr, &size), k_ok);
  std::vector<char> list(size);
  ASSERT_EQ(SKF_EnumFiles(app, list.data(), &size), k_ok);
  EXPECT_EQ(names(list, size), files);
}

// The PIN functions prove and seal PINs: the token's own trace, with its masking off, shows
// none of them.
TEST_F(system_applications, no_pin_appears_on_the_wire) {
  const std::string trace = dir + "/trace.txt";
  {
    // The inner scope ends the token before the trace is read, so that the file is no longer being
    // written.
    vtoken_process token(dir, "Q5APP-WIRE", {"--trace", trace, "--trace-secrets"});
    ASSERT_TRUE(token.ready());
    DEVHANDLE device = connect("Q5APP-WIRE");
    HAPPLICATION app = create(device, "SECRET");
    ULONG tries = 0;
    ASSERT_EQ(verify(app, USER_TYPE, "123456", &tries), k_ok);
    // Each PIN used from here on is one of the four searched for below: the old and new user PINs,
    // the administrator's and the one set by unblocking.
    std::string old_pin = "123456";
    std::string new_pin = "Zq7#Wire!Pin";
    std::string admin = "admin-pin-1";
    std::string unblocked = "Un8lock*Pin";
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, text(old_pin), text(new_pin), &tries), k_ok);
    ASSERT_EQ(SKF_UnblockPIN(app, text(admin), text(unblocked), &tries), k_ok);
    ASSERT_EQ(verify(app, ADMIN_TYPE, "admin-pin-1", &tries), k_ok);
  }
  // Every line after the create's: its record carries the first PINs by design, the PIN
  // functions carry none.
  std::ifstream in(trace);
  std::vector<std::string> lines;
  bool after_create = false;
  for (std::string line; std::getline(in, line);) {
    // A rfind() limited to position 0 is a starts-with test. Lines before the first match are
    // ignored, and every line that starts this way is left out of the search.
    if (line.rfind("> 8020", 0) == 0) {
      after_create = true;
      continue;
    }
    if (after_create) lines.push_back(line);
  }
  ASSERT_TRUE(after_create);
  // Guards against an empty result: with no lines collected, the search below would pass without
  // having checked anything.
  ASSERT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("> 8018", 0) == 0;
  })) << "the trace shows no verification";
  for (const std::string pin : {"123456", "admin-pin-1", "Zq7#Wire!Pin", "Un8lock*Pin"}) {
    // The trace is searched for PINs as hex, "123456" being 313233343536. The comparison is
    // case-sensitive and finds a PIN only when it lies whole within one line.
    const std::string hex = hex_of(pin);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(hex), std::string::npos) << pin << " in " << line;
    }
  }
}

// A small file system of its own for the token's state, which the test can fill: any user can
// fill a shared /tmp, and the token's retry counters must not give guesses away then.
class small_file_system {
 public:
  small_file_system() {
    char pattern[] = "/tmp/zq5-full-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    // Kept even if the mount then fails, so the destructor still removes the directory. If
    // mkdtemp() failed, the path stays empty and there is nothing to undo.
    path_ = pattern;
    if (::mount("tmpfs", pattern, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~small_file_system() {
    // The unmount must come before rmdir(), which cannot remove a mount point. MNT_DETACH takes
    // the mount out of the tree even while files in it are open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  // Writes a file until the file system has no room left; whether it got there.
  bool fill() {
    const std::string filler = path_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> chunk(4096, 'x');
    int last = 0;
    // A short write does not end the loop: the next one either continues or fails, so the last
    // free bytes are used as well. At 1 MiB, at most 256 full chunks fit.
    while (true) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        // Saved at once, because close() may change errno.
        last = errno;
        break;
      }
    }
    ::close(fd);
    // Any other error means that the disk may still have room, and the caller must not go on as if
    // it were full.
    return last == ENOSPC;
  }
  void empty() { ::unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

// The token writes a spent try before it compares: on a full disk it refuses every guess, the
// right one too, and no guess is ever answered for free. Once there is room again nothing was
// spent (nothing was compared) and the counters work as before.
TEST_F(system_applications, a_full_state_directory_gives_no_free_guesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  small_file_system fs;
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << fs.why();
  // Declared after fs and therefore destroyed first: the token is gone before its file system is
  // unmounted.
  vtoken_process token(dir, "Q5APP-FULL", {"--state", fs.path() + "/state"});
  ASSERT_TRUE(token.ready());
  DEVHANDLE device = connect("Q5APP-FULL");
  // Has to come before fill(), since creating the application needs room for its state.
  HAPPLICATION app = create(device, "FULL", 5);
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(fs.fill());

  ULONG tries = 99;
  // Twenty guesses against a limit of 5: if the token counted them, the PIN would be locked and
  // the checks after the space is freed would fail.
  for (int guess = 0; guess < 20; ++guess) {
    const ULONG wrong = verify(app, USER_TYPE, ("guess-" + std::to_string(guess)).c_str(), &tries);
    EXPECT_NE(wrong, static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_NE(wrong, k_ok);
  }
  // The exact status is left open; what matters is that the right PIN and a wrong one get the same
  // answer, so the reply tells the guesser nothing.
  const ULONG right = verify(app, USER_TYPE, "123456", &tries);
  EXPECT_NE(right, k_ok) << "the right PIN verified with no room to count a try";
  EXPECT_EQ(verify(app, USER_TYPE, "guess-0", &tries), right) << "a wrong PIN answered otherwise";
  // Still the starting value: none of the refused calls reported a number of remaining tries.
  EXPECT_EQ(tries, 99U);
  EXPECT_NE(authenticate(device), k_ok);

  fs.empty();
  ULONG max_tries = 0;
  ULONG left = 0;
  BOOL is_default = FALSE;
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max_tries, &left, &is_default), k_ok);
  // All 22 attempts on the full disk, 21 wrong and one right, left the counter at 5; the next
  // wrong guess takes it to 4.
  EXPECT_EQ(left, 5U);
  EXPECT_EQ(verify(app, USER_TYPE, "guess-0", &tries), static_cast<ULONG>(SAR_PIN_INCORRECT));
  EXPECT_EQ(tries, 4U);
  EXPECT_EQ(verify(app, USER_TYPE, "123456", &tries), k_ok);
  EXPECT_EQ(authenticate(device), k_ok);
  EXPECT_EQ(SKF_DisConnectDev(device), k_ok);
}

}  // namespace
}  // namespace zq5::test

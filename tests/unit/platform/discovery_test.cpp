// SPDX-License-Identifier: Apache-2.0
// CD-ROM-class discovery from a fake sysfs tree and a temporary virtual token directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cable/vcable.h"
#include "platform/cdrom_discovery.h"
#include "platform/linux/cdrom_sources.h"
#include "platform/scsi_channel.h"
#include "second_user.h"

namespace zq5::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class temp_dir {
 public:
  temp_dir() {
    char pattern[] = "/tmp/zq5-platform-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps an environment variable at a value for the life of the object.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~scoped_env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A listening SOCK_SEQPACKET socket, as a virtual token leaves in its directory.
class listening_socket {
 public:
  explicit listening_socket(const fs::path& path, int backlog = 4) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, backlog) != 0) {
      std::abort();
    }
  }
  ~listening_socket() { close(); }
  listening_socket(const listening_socket&) = delete;
  listening_socket& operator=(const listening_socket&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Runs body on a thread of its own. Should it not return within a generous bound, release()
// unblocks it and the test fails instead of hanging.
template <typename Body>
auto without_hanging(Body body, const std::function<void()>& release) {
  auto result = std::async(std::launch::async, std::move(body));
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked";
    release();
  }
  return result.get();
}

std::string info_text(const char* channel, std::uint16_t vid, std::uint16_t pid, const char* vendor,
                      const char* product) {
  cable::token_info info;
  info.channel = channel;
  info.vid = vid;
  info.pid = pid;
  info.vendor = vendor;
  info.product = product;
  info.serial = "0001";
  return cable::format_info(info);
}

TEST(platform_discovery, interface_text_is_lower_case_and_keeps_its_separators_clean) {
  struct case_t {
    const char* vendor;
    const char* product;
    std::uint16_t vid;
    std::uint16_t pid;
    const char* expected;
  } cases[] = {
      {"ZELVAR", "Q5 Token", 0x5a51, 0x0005,
       "usbstor#cdrom&ven_zelvar&prod_q5_token#vid_5a51&pid_0005"},
      {"  ZELVAR  \n", "Q5 Token        ", 0x5A51, 0x00af,
       "usbstor#cdrom&ven_zelvar&prod_q5_token#vid_5a51&pid_00af"},
      {"Evil#@Vendor", "a#b\tc\x01", 0xffff, 0,
       "usbstor#cdrom&ven_evil_@vendor&prod_a_b_c_#vid_ffff&pid_0000"},
      {"", "", 0, 0, "usbstor#cdrom&ven_&prod_#vid_0000&pid_0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_interface_text(c.vendor, c.product, c.vid, c.pid), c.expected);
  }
  const std::string long_product(200, 'P');
  const std::string text = make_interface_text("V", long_product, 1, 2);
  EXPECT_EQ(text, "usbstor#cdrom&ven_v&prod_" + std::string(k_max_field_chars, 'p') +
                      "#vid_0001&pid_0002");
}

class platform_discovery_tokens : public ::testing::Test {
 protected:
  temp_dir dir_;
  scoped_env real_devices_{"ZQ5_REAL_DEVICES", "0"};
  scoped_env token_dir_{"ZQ5_VTOKEN_DIR", dir_.path().string()};
};

TEST_F(platform_discovery_tokens, lists_scsi_tokens_with_a_readable_info_by_name) {
  const fs::path& d = dir_.path();
  listening_socket b(d / "b-token.sock");
  write_file(d / "b-token.info", info_text("scsi", 0xABCD, 0x0001, "Acme#Corp", "Mass STORAGE"));
  listening_socket a(d / "a-token.sock");
  write_file(d / "a-token.info", info_text("scsi", 0x5a51, 0x0005, "ZELVAR", "Q5 Token"));
  listening_socket no_info(d / "c-noinfo.sock");
  listening_socket hid(d / "d-hid.sock");
  write_file(d / "d-hid.info", info_text("hid", 0x5a51, 0x0006, "ZELVAR", "Q5 HID"));
  listening_socket bad(d / "e-bad.sock");
  write_file(d / "e-bad.info", "channel=scsi\nvid=5a51\n");
  write_file(d / "f-file.sock", "not a socket");
  write_file(d / "f-file.info", info_text("scsi", 1, 2, "F", "F"));
  listening_socket huge(d / "g-huge.sock");
  write_file(d / "g-huge.info",
             info_text("scsi", 1, 2, "G", "G") + "serial=" + std::string(8192, 'x') + "\n");
  write_file(d / "h-alone.info", info_text("scsi", 1, 2, "H", "H"));
  listening_socket bare(d / ".sock");
  write_file(d / ".info", info_text("scsi", 1, 2, "I", "I"));

  const std::vector<cdrom_interface> found = list_cdrom_interfaces();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].interface_text, "usbstor#cdrom&ven_zelvar&prod_q5_token#vid_5a51&pid_0005");
  EXPECT_EQ(found[0].locator, "vtoken:" + (d / "a-token.sock").string());
  EXPECT_EQ(found[1].interface_text,
            "usbstor#cdrom&ven_acme_corp&prod_mass_storage#vid_abcd&pid_0001");
  EXPECT_EQ(found[1].locator, "vtoken:" + (d / "b-token.sock").string());

  // The initial device filter's first field picks out the Q5 token only.
  EXPECT_NE(found[0].interface_text.find("q5"), std::string::npos);
  EXPECT_EQ(found[1].interface_text.find("q5"), std::string::npos);

  // What discovery lists can be opened by its device path.
  int error = 0;
  EXPECT_TRUE(
      open_scsi_channel(make_device_path(found[0].interface_text, found[0].locator), &error))
      << std::strerror(error);
}

TEST_F(platform_discovery_tokens, directory_written_with_a_trailing_slash_gives_the_same_paths) {
  listening_socket a(dir_.path() / "a.sock");
  write_file(dir_.path() / "a.info", info_text("scsi", 1, 2, "V", "P"));
  scoped_env slash("ZQ5_VTOKEN_DIR", dir_.path().string() + "/");
  const auto found = list_cdrom_interfaces();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].locator, "vtoken:" + (dir_.path() / "a.sock").string());
}

TEST_F(platform_discovery_tokens, missing_directory_lists_nothing) {
  scoped_env missing("ZQ5_VTOKEN_DIR", (dir_.path() / "nowhere").string());
  EXPECT_TRUE(list_cdrom_interfaces().empty());
}

// A directory holding one complete token "t", its socket bound but not listened on: listing
// never connects.
struct token_layout {
  explicit token_layout(const fs::path& at) : dir(at) {
    fs::create_directory(dir);
    socket = std::make_unique<listening_socket>(dir / "t.sock");
    write_file(dir / "t.info", info_text("scsi", 0x5a51, 0x0005, "ZELVAR", "Q5 Token"));
  }
  fs::path dir;
  std::unique_ptr<listening_socket> socket;
};

// Someone else who can write into the directory, or swap it for a symlink, could put a fake
// token before the caller.
TEST_F(platform_discovery_tokens, refuses_a_directory_that_others_could_plant_tokens_in) {
  struct case_t {
    const char* what;
    fs::perms mode;
    bool through_symlink;
    bool listed;
  } cases[] = {
      {"private", fs::perms(0700), false, true},
      {"readable by all", fs::perms(0755), false, true},
      {"read-only", fs::perms(0500), false, true},
      {"group-writable", fs::perms(0770), false, false},
      {"group-writable only", fs::perms(0730), false, false},
      {"other-writable only", fs::perms(0703), false, false},
      {"writable by all", fs::perms(0777), false, false},
      {"sticky and writable by all", fs::perms(01777), false, false},
      {"a symlink to a private directory", fs::perms(0700), true, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = dir_.path() / std::to_string(index++);
    fs::create_directory(base);
    token_layout token(base / "tokens");
    fs::permissions(token.dir, c.mode);
    fs::path listed_path = token.dir;
    if (c.through_symlink) {
      listed_path = base / "link";
      fs::create_directory_symlink(token.dir, listed_path);
    }
    for (const std::string& written : {listed_path.string(), listed_path.string() + "/"}) {
      const auto found = list_virtual_tokens(written);
      EXPECT_EQ(found.size(), c.listed ? 1u : 0u) << written;
    }
    fs::permissions(token.dir, fs::perms(0700));
  }
}

// The socket must be the entry itself, and the info file a small regular file: a FIFO named
// ".info" once hung every caller, a symlink could point anywhere.
TEST_F(platform_discovery_tokens, takes_only_socket_and_small_regular_info_entries) {
  const std::string good_info = info_text("scsi", 0x5a51, 0x0005, "ZELVAR", "Q5 Token");
  auto padded_to = [&](std::size_t size) {
    std::string text = good_info + "padding=";
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
  };
  struct case_t {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& outside)> replace;
    bool listed;
  } cases[] = {
      {"as laid out", [](const fs::path&, const fs::path&) {}, true},
      {"info of exactly 4 KiB",
       [&](const fs::path& dir, const fs::path&) { write_file(dir / "t.info", padded_to(4096)); },
       true},
      {"info one byte over 4 KiB",
       [&](const fs::path& dir, const fs::path&) { write_file(dir / "t.info", padded_to(4097)); },
       false},
      {"info is a FIFO",
       [](const fs::path& dir, const fs::path&) {
         fs::remove(dir / "t.info");
         ASSERT_EQ(::mkfifo((dir / "t.info").c_str(), 0600), 0);
       },
       false},
      {"info is a symlink to a good info file",
       [&](const fs::path& dir, const fs::path& outside) {
         write_file(outside / "t.info", good_info);
         fs::remove(dir / "t.info");
         fs::create_symlink(outside / "t.info", dir / "t.info");
       },
       false},
      {"socket is a symlink to a socket",
       [](const fs::path& dir, const fs::path& outside) {
         fs::rename(dir / "t.sock", outside / "t.sock");
         fs::create_symlink(outside / "t.sock", dir / "t.sock");
       },
       false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = dir_.path() / std::to_string(index++);
    fs::create_directories(base / "outside");
    token_layout token(base / "tokens");
    c.replace(token.dir, base / "outside");
    const std::string info_path = (token.dir / "t.info").string();
    const auto found = without_hanging([&] { return list_virtual_tokens(token.dir.string()); },
                                       [&] {
                                         // A reader stuck opening a FIFO goes on once a writer
                                         // comes, and reads nothing.
                                         const int fd = ::open(info_path.c_str(),
                                                               O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                                         if (fd >= 0) ::close(fd);
                                       });
    EXPECT_EQ(found.size(), c.listed ? 1u : 0u);
  }
}

// What another user owns is refused wherever it sits: the directory, the socket, the info file.
TEST_F(platform_discovery_tokens, refuses_what_another_user_owns) {
  const auto other = test::second_user_if_root();
  if (!other) GTEST_SKIP() << test::k_needs_second_user;
  struct case_t {
    const char* what;
    const char* owned_by_other;  // nullptr: everything is the caller's
    bool listed;
  } cases[] = {
      {"all the caller's", nullptr, true},
      {"directory", ".", false},
      {"socket", "t.sock", false},
      {"info file", "t.info", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    token_layout token(dir_.path() / std::to_string(index++));
    if (c.owned_by_other != nullptr) {
      ASSERT_EQ(::lchown((token.dir / c.owned_by_other).c_str(), other->uid, other->gid), 0);
    }
    EXPECT_EQ(list_virtual_tokens(token.dir.string()).size(), c.listed ? 1u : 0u);
  }
}

// A second user lays out a complete fake token and runs it, in a directory of their own that
// the caller's setting names: it is not listed, and its socket does not open.
TEST_F(platform_discovery_tokens, fake_token_of_another_user_is_neither_listed_nor_opened) {
  const auto other = test::second_user_if_root();
  if (!other) GTEST_SKIP() << test::k_needs_second_user;
  const temp_dir their_dir;  // as if they had made it in /tmp, where anyone can
  const fs::path& theirs = their_dir.path();
  ASSERT_EQ(::chown(theirs.c_str(), other->uid, other->gid), 0);
  const std::string info = info_text("scsi", 0x5a51, 0x0005, "ZELVAR", "Q5 Token");

  test::child_signal ready;
  const pid_t parent = ::getpid();
  test::forked_child attacker([&] {
    if (!test::become(*other, parent)) _exit(1);
    listening_socket socket(theirs / "q5.sock");
    const int fd = ::open((theirs / "q5.info").c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, info.data(), info.size()) != static_cast<ssize_t>(info.size())) {
      _exit(1);
    }
    ::close(fd);
    ready.send('R');
    for (;;) ::pause();
  });
  ASSERT_TRUE(attacker.started());
  ASSERT_EQ(ready.receive(), 'R');

  scoped_env setting("ZQ5_VTOKEN_DIR", theirs.string());
  EXPECT_TRUE(list_cdrom_interfaces().empty());
  int error = 0;
  EXPECT_EQ(open_scsi_channel(make_device_path(make_interface_text("ZELVAR", "Q5 Token", 0x5a51, 5),
                                               "vtoken:" + (theirs / "q5.sock").string()),
                              &error),
            nullptr);
  EXPECT_EQ(error, EACCES);
}

// A token that listens and then never takes a connection (stopped): the kernel completes the
// first connection from its backlog, after that a connect would wait. Opening is bounded by the
// time-out, requests time out, and listing never waits at all.
TEST_F(platform_discovery_tokens, stopped_token_delays_nothing_beyond_the_time_out) {
  const fs::path socket_path = dir_.path() / "stopped.sock";
  write_file(dir_.path() / "stopped.info", info_text("scsi", 0x5a51, 0x0005, "ZELVAR", "Q5"));
  test::child_signal ready;
  auto stopped = std::make_unique<test::forked_child>([&] {
    listening_socket socket(socket_path, 0);
    ready.send('R');
    ::raise(SIGSTOP);
    for (;;) ::pause();
  });
  ASSERT_TRUE(stopped->started());
  ASSERT_EQ(ready.receive(), 'R');
  const auto release = [&] { stopped.reset(); };  // a listener that is gone refuses at once

  const std::string path = make_device_path(make_interface_text("ZELVAR", "Q5", 0x5a51, 5),
                                            "vtoken:" + socket_path.string());
  std::unique_ptr<scsi_channel> first;
  {
    scoped_env timeout("ZQ5_SCSI_TIMEOUT_MS", "200");
    int error = 0;
    first = without_hanging([&] { return open_scsi_channel(path, &error); }, release);
    ASSERT_TRUE(first) << std::strerror(error);
    std::array<std::uint8_t, 16> answer{};
    const std::array<std::uint8_t, 6> inquiry = {0x12, 0, 0, 0, 16, 0};
    EXPECT_EQ(without_hanging(
                  [&] {
                    return first->execute(inquiry, scsi_direction::in, answer.data(), 16, 200).kind;
                  },
                  release),
              scsi_outcome::timed_out);
    // The backlog is full now.
    EXPECT_EQ(without_hanging([&] { return open_scsi_channel(path, &error); }, release), nullptr);
    EXPECT_EQ(error, ETIMEDOUT);
  }
  // With a time-out far beyond the bound, a listing that connected would be seen to block.
  scoped_env timeout("ZQ5_SCSI_TIMEOUT_MS", "600000");
  const auto found = without_hanging([] { return list_cdrom_interfaces(); }, release);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].locator, "vtoken:" + socket_path.string());
}

// A fake sysfs: class/scsi_generic/sgN/device links into a devices tree.
class platform_discovery_sysfs : public ::testing::Test {
 protected:
  fs::path scsi_device(const std::string& sg, const fs::path& under, const char* type,
                       const char* vendor, const char* model) {
    const fs::path device = root() / "devices" / under;
    write_file(device / "type", type);
    write_file(device / "vendor", vendor);
    write_file(device / "model", model);
    const fs::path link = root() / "class/scsi_generic" / sg / "device";
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(device, link);
    return device;
  }
  const fs::path& root() const { return dir_.path(); }

  temp_dir dir_;
};

TEST_F(platform_discovery_sysfs, lists_type_5_devices_by_sg_number_with_their_usb_ids) {
  write_file(root() / "devices/usb1/1-2/idVendor", "5a51\n");
  write_file(root() / "devices/usb1/1-2/idProduct", "0005\n");
  scsi_device("sg10", "usb1/1-2/1-2:1.0/host3/target3:0:0/3:0:0:0", "5\n", "ZELVAR  \n",
              "Q5 Token        \n");
  // Not on USB: no ancestor below the sysfs root carries ids, so they are unknown (0000).
  write_file(root() / "idVendor", "1111\n");
  write_file(root() / "idProduct", "2222\n");
  scsi_device("sg2", "pci0000:00/ata1/host0/target0:0:0/0:0:0:0", "5\n", "HL-DT-ST\n",
              "DVDRAM GH24NSD1 \n");
  // USB ids that do not parse count as unknown.
  write_file(root() / "devices/usb2/2-1/idVendor", "zzzz\n");
  write_file(root() / "devices/usb2/2-1/idProduct", "12345\n");
  scsi_device("sg4", "usb2/2-1/2-1:1.0/host5/target5:0:0/5:0:0:0", "5\n", "X\n", "Y\n");
  // Not CD-ROM class, or not an sg node: ignored.
  scsi_device("sg1", "usb1/1-3/1-3:1.0/host4/target4:0:0/4:0:0:0", "0\n", "DISK\n", "Q5\n");
  scsi_device("sg5", "usb1/1-4/1-4:1.0/host6/target6:0:0/6:0:0:0", "five\n", "Q5\n", "Q5\n");
  scsi_device("sgx", "usb1/1-5/1-5:1.0/host7/target7:0:0/7:0:0:0", "5\n", "Q5\n", "Q5\n");
  fs::create_directories(root() / "class/scsi_generic/sg3");  // no device link

  const std::vector<cdrom_interface> found = list_scsi_generic_cdroms(root().string());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].locator, "/dev/sg2");
  EXPECT_EQ(found[0].interface_text,
            "usbstor#cdrom&ven_hl-dt-st&prod_dvdram_gh24nsd1#vid_0000&pid_0000");
  EXPECT_EQ(found[1].locator, "/dev/sg4");
  EXPECT_EQ(found[1].interface_text, "usbstor#cdrom&ven_x&prod_y#vid_0000&pid_0000");
  EXPECT_EQ(found[2].locator, "/dev/sg10");
  EXPECT_EQ(found[2].interface_text, "usbstor#cdrom&ven_zelvar&prod_q5_token#vid_5a51&pid_0005");
}

TEST_F(platform_discovery_sysfs, missing_tree_lists_nothing) {
  EXPECT_TRUE(list_scsi_generic_cdroms((root() / "nowhere").string()).empty());
}

}  // namespace
}  // namespace zq5::platform

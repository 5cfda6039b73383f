// SPDX-License-Identifier: Apache-2.0
// CD-ROM-class discovery from a fake sysfs tree and a temporary virtual token directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cdrom_discovery.h"
#include "platform/linux/cdrom_sources.h"
#include "platform/scsi_channel.h"
#include "cable/vcable.h"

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
  explicit listening_socket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      std::abort();
    }
  }
  ~listening_socket() { ::close(fd_); }
  listening_socket(const listening_socket&) = delete;
  listening_socket& operator=(const listening_socket&) = delete;

 private:
  int fd_ = -1;
};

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

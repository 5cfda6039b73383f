// SPDX-License-Identifier: Apache-2.0
// CD-ROM-class interfaces: SCSI generic devices of type 5 in sysfs, then the virtual tokens.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "cable/vcable.h"
#include "platform/linux/cdrom_sources.h"
#include "platform/linux/trusted_owner.h"
#include "platform/settings.h"

namespace zq5::platform {
namespace {

// Attribute and info files are small; anything larger is not one of them.
constexpr std::size_t k_max_file_bytes = 4096;

// Everything the descriptor holds, or nullopt when it holds more than k_max_file_bytes.
std::optional<std::string> read_bounded(int fd) {
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return text;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > k_max_file_bytes) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_bounded(fd);
  ::close(fd);
  return text;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string field(std::string_view text) {
  text = trim(text);
  if (text.size() > k_max_field_chars) text = text.substr(0, k_max_field_chars);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') {
      out += static_cast<char>(u - 'A' + 'a');
    } else if (u <= 0x20 || u == 0x7f || u == '#') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<unsigned long> parse_number(std::string_view text, int base) {
  text = trim(text);
  unsigned long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint16_t read_usb_id(const std::string& path) {
  const auto text = read_small_file(path);
  if (!text) return 0;
  const auto value = parse_number(*text, 16);
  return (value && *value <= 0xffff) ? static_cast<std::uint16_t>(*value) : 0;
}

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The USB device a SCSI device hangs off is the nearest ancestor directory with both ids.
std::pair<std::uint16_t, std::uint16_t> usb_ids_above(const std::string& device_dir,
                                                      const std::string& sysfs_root) {
  const auto root = real_path(sysfs_root);
  auto dir = real_path(device_dir);
  if (!root || !dir) return {0, 0};
  while (dir->size() > root->size() && dir->starts_with(*root)) {
    if (is_file(*dir + "/idVendor") && is_file(*dir + "/idProduct")) {
      return {read_usb_id(*dir + "/idVendor"), read_usb_id(*dir + "/idProduct")};
    }
    const std::size_t slash = dir->rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    dir->resize(slash);
  }
  return {0, 0};
}

std::vector<std::string> entries_of(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> directory_entries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names = entries_of(dir);
  ::closedir(dir);
  return names;
}

// The token directory decides which devices the caller sees, so only one that nobody else can
// plant entries in is listed: not a symlink, owned by a trusted user, writable by no group or
// other. Everything is then read relative to this descriptor, so the directory checked is the
// one listed.
int open_token_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !trusted_owner(st.st_uid) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_token_socket(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         trusted_owner(st.st_uid);
}

bool is_info_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && trusted_owner(st.st_uid) && st.st_size >= 0 &&
         static_cast<std::uintmax_t>(st.st_size) <= k_max_file_bytes;
}

// Only a small regular file is read: opening a FIFO or reading it can block for ever, opening a
// device node can act on the device, and a symlink can point anywhere. The entry is looked at
// before it is opened, so that no FIFO or device node is ever opened, and again through the
// descriptor, in case it was swapped in between.
std::optional<std::string> read_info_file(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_info_file(st)) {
    return std::nullopt;
  }
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && is_info_file(st)) text = read_bounded(fd);
  ::close(fd);
  return text;
}

std::string hex4(std::uint16_t value) {
  char text[8];
  static_cast<void>(std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value)));
  return text;
}

}  // namespace

std::string make_interface_text(std::string_view vendor, std::string_view product,
                                std::uint16_t vid, std::uint16_t pid) {
  return "usbstor#cdrom&ven_" + field(vendor) + "&prod_" + field(product) + "#vid_" + hex4(vid) +
         "&pid_" + hex4(pid);
}

std::vector<cdrom_interface> list_scsi_generic_cdroms(const std::string& sysfs_root) {
  const std::string class_dir = sysfs_root + "/class/scsi_generic";
  std::vector<std::pair<unsigned long, cdrom_interface>> found;
  for (const std::string& name : directory_entries(class_dir)) {
    if (name.size() < 3 || !name.starts_with("sg") ||
        name.find_first_not_of("0123456789", 2) != std::string::npos) {
      continue;
    }
    const auto number = parse_number(std::string_view(name).substr(2), 10);
    if (!number) continue;
    std::string device = class_dir;
    device.append("/").append(name).append("/device");
    const auto type = read_small_file(device + "/type");
    if (!type || parse_number(*type, 10) != 5ul) continue;
    const auto vendor = read_small_file(device + "/vendor");
    const auto model = read_small_file(device + "/model");
    const auto [vid, pid] = usb_ids_above(device, sysfs_root);
    cdrom_interface item;
    item.interface_text = make_interface_text(vendor.value_or(std::string()),
                                              model.value_or(std::string()), vid, pid);
    item.locator = "/dev/" + name;
    found.emplace_back(*number, std::move(item));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<cdrom_interface> result;
  result.reserve(found.size());
  for (auto& entry : found) result.push_back(std::move(entry.second));
  return result;
}

std::vector<cdrom_interface> list_virtual_tokens(const std::string& directory) {
  std::string base = directory;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const int dir_fd = open_token_directory(base);
  if (dir_fd < 0) return {};
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return {};
  }
  std::vector<std::string> names = entries_of(dir);
  std::sort(names.begin(), names.end());
  // Nothing here connects to a token or waits for one: a stopped or hostile token cannot hold
  // up the listing, nor the real devices listed before it.
  std::vector<cdrom_interface> result;
  for (const std::string& name : names) {
    if (name.size() <= cable::k_socket_suffix.size() || !name.ends_with(cable::k_socket_suffix)) {
      continue;
    }
    if (!is_token_socket(dir_fd, name)) continue;
    const std::string stem = name.substr(0, name.size() - cable::k_socket_suffix.size());
    const auto text = read_info_file(dir_fd, stem + std::string(cable::k_info_suffix));
    cable::token_info info;
    if (!text || !cable::parse_info(*text, info) || trim(info.channel) != "scsi") continue;
    cdrom_interface item;
    item.interface_text = make_interface_text(info.vendor, info.product, info.vid, info.pid);
    item.locator = "vtoken:";
    item.locator.append(base).append("/").append(name);
    result.push_back(std::move(item));
  }
  ::closedir(dir);
  return result;
}

std::vector<cdrom_interface> list_cdrom_interfaces() {
  std::vector<cdrom_interface> result;
  if (scan_real_devices()) result = list_scsi_generic_cdroms("/sys");
  for (auto& item : list_virtual_tokens(vtoken_directory())) result.push_back(std::move(item));
  return result;
}

}  // namespace zq5::platform

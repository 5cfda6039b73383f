// SPDX-License-Identifier: Apache-2.0
// zq5 fat format. With --size the image is made under a temporary name beside it and renamed
// into place only once a volume of that size was made: a size the formatter refuses leaves no
// file behind and an existing image as it was.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fat_cli.h"

namespace zq5::cli::fat {

namespace {

// The formatter needs this many sectors at least; fewer cannot hold a FAT volume.
constexpr std::uint64_t kMinSectors = 128;

struct format_request {
  std::string size;
  bool mbr = false;
  std::uint32_t cluster = 0;
};

// Checks that the volume just made covers the whole image; an exit code.
int check_made(const std::string& shown, std::uint64_t sectors) {
  std::uint32_t free_clusters = 0;
  sd::fat_volume* volume = nullptr;
  const unsigned r = sd::fat_get_free("0:/", free_clusters, volume);
  if (r != sd::fat_ok) return engine_error(shown, r);
  const std::uint32_t end = volume->geometry().volume_end;
  if (end != sectors) {
    fmt::print(stderr, "zq5 fat: format: the volume made covers {} of the {} sectors asked for\n",
               end, sectors);
    return exit_failed;
  }
  return exit_ok;
}

int format_in_place(const fat_options& opts, const format_request& req) {
  session s(opts);
  if (const int rc = s.open(false); rc != exit_ok) return rc;
  const unsigned r = sd::fat_make_fs(0, req.mbr ? 0 : 1, req.cluster);
  if (r != sd::fat_ok) return engine_error("format", r);
  return s.sync();
}

// The path the new image will replace: where a symbolic link points, so the link stays.
bool resolve_target(const std::string& image, std::string& target) {
  target = image;
  struct stat st {};
  if (::lstat(image.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(image.c_str(), resolved) == nullptr) return false;
    target = resolved;
    if (::stat(target.c_str(), &st) != 0) return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  return true;
}

int format_new_image(const fat_options& opts, const format_request& req) {
  std::uint64_t bytes = 0;
  if (!parse_size(req.size, bytes)) {
    fmt::print(stderr, "zq5 fat: format: bad size {} (bytes, or a number with K, M, G or T)\n",
               req.size);
    return exit_usage;
  }
  const std::uint64_t sector = opts.sector_size;
  const std::uint64_t sectors = bytes / sector;
  if (bytes % sector != 0) {
    fmt::print(stderr, "zq5 fat: format: size {} is not a whole number of {}-byte sectors\n",
               req.size, sector);
    return exit_usage;
  }
  if (sectors < kMinSectors) {
    fmt::print(stderr, "zq5 fat: format: size {} is too small: a volume needs {} bytes at least\n",
               req.size, kMinSectors * sector);
    return exit_usage;
  }
  if (sectors > std::numeric_limits<std::uint32_t>::max()) {
    fmt::print(stderr, "zq5 fat: format: size {} is too large: a disk has at most {} bytes\n",
               req.size, std::uint64_t{std::numeric_limits<std::uint32_t>::max()} * sector);
    return exit_usage;
  }
  std::string target;
  if (!resolve_target(opts.image, target)) {
    fmt::print(stderr, "zq5 fat: {}: {}\n", opts.image,
               errno == EINVAL ? "not a regular file" : std::strerror(errno));
    return exit_io;
  }

  const std::size_t slash = target.find_last_of('/');
  std::string name =
      (slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1)) +
      ".zq5-format-XXXXXX";
  std::vector<char> temp(name.begin(), name.end());
  temp.push_back('\0');
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    fmt::print(stderr, "zq5 fat: {}: {}\n", opts.image, std::strerror(errno));
    return exit_io;
  }
  const std::string temp_path = temp.data();
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool sized =
      ::fchmod(fd, 0666 & ~mask) == 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  const int saved = errno;
  ::close(fd);
  int rc = exit_ok;
  if (!sized) {
    fmt::print(stderr, "zq5 fat: {}: {}\n", opts.image, std::strerror(saved));
    rc = exit_io;
  } else {
    platform::image_file file;
    if (!file.open(temp_path, true)) {
      fmt::print(stderr, "zq5 fat: {}: {}\n", opts.image, file.error());
      rc = exit_io;
    } else {
      session s(opts);
      rc = s.attach(std::move(file), opts.image);
      if (rc == exit_ok) {
        const unsigned r = sd::fat_make_fs(0, req.mbr ? 0 : 1, req.cluster);
        rc = r == sd::fat_ok ? check_made("format", sectors) : engine_error("format", r);
      }
      if (rc == exit_ok) rc = s.sync();
    }
  }
  if (rc == exit_ok && ::rename(temp_path.c_str(), target.c_str()) != 0) {
    fmt::print(stderr, "zq5 fat: {}: {}\n", opts.image, std::strerror(errno));
    rc = exit_io;
  }
  if (rc != exit_ok) ::unlink(temp_path.c_str());
  return rc;
}

}  // namespace

void add_format_command(CLI::App& fat, const std::shared_ptr<fat_options>& opts, int& result) {
  auto req = std::make_shared<format_request>();
  auto* format = fat.add_subcommand("format", "Make an empty FAT volume on the image");
  format->add_option("--size", req->size,
                     "Make a new image of this size (bytes, K, M, G, T), replacing the old one "
                     "only when the volume was made");
  format->add_flag("--mbr", req->mbr, "Put an MBR at sector 0 and the volume at sector 63");
  format->add_option("--cluster", req->cluster, "Cluster size in bytes (0: automatic)");
  format->callback([opts, req, &result] {
    result = req->size.empty() ? format_in_place(*opts, *req) : format_new_image(*opts, *req);
  });
}

}  // namespace zq5::cli::fat

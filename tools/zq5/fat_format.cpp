// SPDX-License-Identifier: Apache-2.0
// zq5 fat format. With --size the image is made under a temporary name beside it and renamed
// into place only once a volume of that size was made: a size the formatter refuses leaves no
// file behind and an existing image as it was. An image that holds a FAT volume already is
// formatted only with --force.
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

#include "cli.h"
#include "fat_cli.h"
#include "output.h"
#include "units.h"

namespace zq5::cli::fat {

namespace {

// The formatter needs this many sectors at least; fewer cannot hold a FAT volume.
constexpr std::uint64_t kMinSectors = 128;

// The parser fills this in and the command then reads it. An empty size selects formatting in
// place; any other value selects making a new image.
struct format_request {
  std::string size;
  bool mbr = false;
  bool force = false;
  // Passed to the formatter as it is; 0 leaves the choice to the formatter.
  std::uint32_t cluster = 0;
};

// Says what was made: the success line, or the JSON result.
int report_made(const fat_context& c) {
  // Reads the figures back from the mounted volume rather than from the request, so the report
  // shows the type and cluster size the formatter chose. The session that made the volume must
  // still be attached.
  std::uint32_t free_clusters = 0;
  sd::fat_volume* volume = nullptr;
  const unsigned r = sd::fat_get_free("0:/", free_clusters, volume);
  if (r != sd::fat_ok) return engine_error(c, c.fat.image, r);
  const sd::volume_geometry& g = volume->geometry();
  const char* type = g.type == sd::fat12 ? "FAT12" : g.type == sd::fat16 ? "FAT16" : "FAT32";
  // Widened before multiplying, since a large volume's byte count does not fit in 32 bits.
  const std::uint64_t total = std::uint64_t{g.cluster_count} * g.cluster_bytes();
  if (c.global.json) {
    emit(result_object(true, status_ok)
             .str("image", c.fat.image)
             .str("type", type)
             .num("cluster_bytes", g.cluster_bytes())
             .num("total_bytes", total));
  }
  success_line(c.global,
               fmt::format("made a {} volume on {}: {} in clusters of {}", type, c.fat.image,
                           byte_size_text(total), byte_size_text(g.cluster_bytes())));
  return exit_ok;
}

// Checks that the volume just made covers the whole image; an exit code.
int check_made(const fat_context& c, std::uint64_t sectors) {
  std::uint32_t free_clusters = 0;
  sd::fat_volume* volume = nullptr;
  const unsigned r = sd::fat_get_free("0:/", free_clusters, volume);
  if (r != sd::fat_ok) return engine_error(c, c.fat.image, r);
  // This is where the volume ends on the disk, not how long it is, so the comparison also holds
  // with --mbr, where the volume starts further in but must still reach the last sector.
  const std::uint32_t end = volume->geometry().volume_end;
  if (end != sectors) {
    return fail(c.global, exit_failed, result_name(sd::fat_mkfs_aborted),
                fmt::format("{}: the volume made covers {} of the {} sectors asked for",
                            c.fat.image, end, sectors));
  }
  return exit_ok;
}

// The refusal to format over a volume without --force.
int refuse_existing(const fat_context& c) {
  return fail(c.global, exit_failed, "FAT_VOLUME_EXISTS",
              fmt::format("{}: holds a FAT volume already; --force formats it, and everything "
                          "on it is lost",
                          c.fat.image));
}

// Whether the image at path holds a volume the engine can mount; false for anything else
// (no file, not a regular file, not FAT).
bool holds_volume(const fat_context& c, const std::string& path) {
  // Opened with false, where the formatting paths pass true: the probe has no need to write.
  platform::image_file file;
  if (!file.open(path, false)) return false;
  // The probe's traffic is not the command's.
  fat_options quiet = c.fat;
  // Changed in a copy of the options, so the caller's own session still reports its traffic if
  // asked to.
  quiet.io_stats = false;
  const fat_context probe_context{quiet, c.global};
  // Local to this function, so the probe is over before the caller attaches its own session to the
  // same drive. Mounting is tried only after the attach succeeded.
  session probe(probe_context);
  return probe.attach(std::move(file), path) == exit_ok && probe.mount() == sd::fat_ok;
}

int format_in_place(const fat_context& c, const format_request& req) {
  struct stat st {};
  // Only a missing file is answered here, because the remedy is a different option. Other stat
  // failures go on to the open below, which reports its own error.
  if (::stat(c.fat.image.c_str(), &st) != 0 && errno == ENOENT) {
    return fail(c.global, exit_io, status_io,
                fmt::format("{}: no such file; --size SIZE makes a new image", c.fat.image));
  }
  // With --force the probe is skipped altogether. Without it, the probe must come before the image
  // is opened for writing.
  if (!req.force && holds_volume(c, c.fat.image)) return refuse_existing(c);
  session s(c);
  platform::image_file file;
  if (!file.open(c.fat.image, true)) {
    return fail(c.global, exit_io, status_io,
                fmt::format("{}: cannot open the image: {}", c.fat.image, file.error()));
  }
  if (const int rc = s.attach(std::move(file), c.fat.image); rc != exit_ok) return rc;
  // The second argument is the inverse of --mbr: 0 asks for a partition table, 1 for a volume that
  // starts at sector 0.
  const unsigned r = sd::fat_make_fs(0, req.mbr ? 0 : 1, req.cluster);
  if (r != sd::fat_ok) return engine_error(c, c.fat.image, r);
  if (const int rc = s.sync(); rc != exit_ok) return rc;
  return report_made(c);
}

// The path the new image will replace: where a symbolic link points, so the link stays.
bool resolve_target(const std::string& image, std::string& target) {
  // On false, errno holds the reason for the caller to print. A path that does not exist yet is a
  // success, with target equal to image.
  target = image;
  struct stat st {};
  if (::lstat(image.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    // A link that points to nothing fails here with ENOENT, unlike a plain path that does not
    // exist.
    if (::realpath(image.c_str(), resolved) == nullptr) return false;
    target = resolved;
    // Refills st from the file the link leads to; the regular-file test below would otherwise look
    // at the link itself.
    if (::stat(target.c_str(), &st) != 0) return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // EINVAL is the mark for "not a regular file": the caller turns it into those words instead of
    // the system's text.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  return true;
}

int format_new_image(const fat_context& c, const format_request& req) {
  const fat_options& opts = c.fat;
  const auto usage = [&c](const std::string& message) {
    return fail(c.global, exit_usage, status_usage, "format: " + message);
  };
  // The size is checked in full before any file is touched. With 512-byte sectors, 65000 fails
  // because 488 bytes are left over, 65024 is 127 whole sectors and so too small, and 65536 is the
  // least accepted.
  std::uint64_t bytes = 0;
  if (!parse_size(req.size, bytes)) {
    return usage(fmt::format("bad size {} (bytes, or a number with K, M, G or T)", req.size));
  }
  const std::uint64_t sector = opts.sector_size;
  const std::uint64_t sectors = bytes / sector;
  if (bytes % sector != 0) {
    return usage(fmt::format("size {} is not a whole number of {}-byte sectors", req.size, sector));
  }
  if (sectors < kMinSectors) {
    return usage(fmt::format("size {} is too small: a volume needs {} bytes at least", req.size,
                             kMinSectors * sector));
  }
  // Sector numbers are 32 bits wide, so with 512-byte sectors the largest size is 4294967295 * 512
  // = 2199023255040 bytes.
  if (sectors > std::numeric_limits<std::uint32_t>::max()) {
    return usage(fmt::format("size {} is too large: a disk has at most {} bytes", req.size,
                             std::uint64_t{std::numeric_limits<std::uint32_t>::max()} * sector));
  }
  std::string target;
  if (!resolve_target(opts.image, target)) {
    // Copied at once, since the calls that build the message may change errno.
    const int saved = errno;
    return fail(c.global, exit_io, status_io,
                fmt::format("{}: {}", opts.image,
                            saved == EINVAL ? "not a regular file" : std::strerror(saved)));
  }
  // Probes the resolved target, the file that the rename would replace. A target that does not
  // exist holds no volume and passes.
  if (!req.force && holds_volume(c, target)) return refuse_existing(c);

  const std::size_t slash = target.find_last_of('/');
  // The temporary file must be in the target's own directory, because rename cannot cross file
  // systems. /tmp/a.img gives /tmp/.zq5-format-XXXXXX, and a bare a.img gives
  // ./.zq5-format-XXXXXX.
  std::string name =
      (slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1)) +
      ".zq5-format-XXXXXX";
  // mkostemp replaces the X characters in place, so it needs a writable buffer that ends in a null
  // byte.
  std::vector<char> temp(name.begin(), name.end());
  temp.push_back('\0');
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    return fail(c.global, exit_io, status_io,
                fmt::format("{}: {}", opts.image, std::strerror(saved)));
  }
  const std::string temp_path = temp.data();
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process: a file made by another thread between the two calls would get no mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // mkostemp makes the file readable by its owner alone; this gives it the mode of an ordinary new
  // file, 0644 under a mask of 022. ftruncate then sets the full size without writing the data.
  const bool sized =
      ::fchmod(fd, 0666 & ~mask) == 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  // Taken before close, which may overwrite errno. It means something only when sized is false.
  const int saved = errno;
  ::close(fd);
  int rc = exit_ok;
  // Declared outside the branches so that it stays attached past the rename: report_made at the
  // end still queries the volume through it.
  session s(c);
  if (!sized) {
    rc =
        fail(c.global, exit_io, status_io, fmt::format("{}: {}", opts.image, std::strerror(saved)));
  } else {
    platform::image_file file;
    if (!file.open(temp_path, true)) {
      rc = fail(c.global, exit_io, status_io, fmt::format("{}: {}", opts.image, file.error()));
    } else {
      rc = s.attach(std::move(file), opts.image);
      if (rc == exit_ok) {
        const unsigned r = sd::fat_make_fs(0, req.mbr ? 0 : 1, req.cluster);
        // A formatter that succeeds but covers fewer sectors than asked for is a failure too, and
        // the old image then stays in place.
        rc = r == sd::fat_ok ? check_made(c, sectors) : engine_error(c, opts.image, r);
      }
      // Must come before the rename, so that a failed sync still leaves the existing image
      // untouched.
      if (rc == exit_ok) rc = s.sync();
    }
  }
  // rename replaces the old image in one step, so the path names either the old file or the
  // finished new one.
  if (rc == exit_ok && ::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int renamed = errno;
    rc = fail(c.global, exit_io, status_io,
              fmt::format("{}: {}", opts.image, std::strerror(renamed)));
  }
  // The failures after mkostemp meet here, so the temporary file is removed in one place. After a
  // successful rename its name no longer exists and nothing is left to remove.
  if (rc != exit_ok) {
    ::unlink(temp_path.c_str());
    return rc;
  }
  return report_made(c);
}

}  // namespace

void add_format_command(CLI::App& fat, command_table& table, const context_ptr& c) {
  // Shared with the callback below, so the request outlives this function and is still there when
  // the parser writes to it.
  auto req = std::make_shared<format_request>();
  auto* format = fat.add_subcommand("format", "Make an empty FAT volume on the image");
  format
      ->add_option("--size", req->size,
                   "Make a new image of this size (bytes, K, M, G, T), replacing the old one "
                   "only when the volume was made")
      ->type_name("SIZE");
  format->add_flag("--mbr", req->mbr, "Put an MBR at sector 0 and the volume at sector 63");
  format->add_option("--cluster", req->cluster, "Cluster size in bytes (0: automatic)")
      ->type_name("BYTES");
  format->add_flag("--force", req->force,
                   "Format an image that holds a FAT volume already (everything on it is lost)");
  table.add(format, [c, req] {
    return req->size.empty() ? format_in_place(*c, *req) : format_new_image(*c, *req);
  });
}

}  // namespace zq5::cli::fat

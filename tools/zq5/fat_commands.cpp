// SPDX-License-Identifier: Apache-2.0
// zq5 fat: the FAT engine on image files (format, ls, cp, mkdir, rm, mv, df, cat), in the way
// of mtools: paths inside the volume start with "::".
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "securedisk/disk.h"
#include "securedisk/disk_drivers.h"
#include "securedisk/fat_engine.h"
#include "securedisk/fat_names.h"

namespace zq5::cli {

namespace {

namespace sd = zq5::securedisk;

// Small enough to stay in the L2 cache between the read into it and the write out of it: with
// 4 MiB every byte went through main memory twice and a 64 MiB copy took a third longer.
constexpr std::size_t kChunk = 256u << 10;

// One transfer buffer for every file of a command, left uninitialised.
std::uint8_t* transfer_buffer() {
  static const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  return buffer.get();
}

const char* result_text(unsigned r) {
  static const char* const texts[] = {"success",
                                      "disk error",
                                      "internal error (damaged volume)",
                                      "drive not ready",
                                      "file not found",
                                      "path not found",
                                      "invalid name",
                                      "access denied",
                                      "already exists",
                                      "invalid object",
                                      "write-protected",
                                      "invalid drive",
                                      "no volume registered",
                                      "no FAT volume found",
                                      "format aborted (size or cluster count unsuitable)",
                                      "volume lock not taken",
                                      "in use by another open",
                                      "buffer too small",
                                      "too many open objects",
                                      "invalid parameter"};
  return r < std::size(texts) ? texts[r] : "unknown error";
}

// Command-line text is UTF-8; the engine speaks code page 437.
bool utf8_to_cp437(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      return false;
    }
    if (i + len > in.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    const std::uint8_t b = sd::unicode_to_cp437(static_cast<std::uint16_t>(cp));
    if (b == 0 || cp > 0xFFFF) return false;
    out += static_cast<char>(b);
  }
  return true;
}

std::string cp437_to_utf8(const char* in) {
  std::string out;
  for (; *in; ++in) {
    const std::uint16_t u = sd::cp437_to_unicode(static_cast<std::uint8_t>(*in));
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Appends v in decimal, padded on the left with pad to at least width characters. The listing
// formats two numbers per entry by hand: through fmt they cost half the time of a 1000-entry ls.
void append_number(std::string& out, std::uint64_t v, std::size_t width, char pad) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (n < width) out.append(width - n, pad);
  while (n > 0) out += digits[--n];
}

// "YYYY-MM-DD HH:MM" from a FAT date and time.
void append_when(std::string& out, std::uint16_t date, std::uint16_t time) {
  append_number(out, 1980u + (date >> 9), 4, '0');
  out += '-';
  append_number(out, (date >> 5) & 15u, 2, '0');
  out += '-';
  append_number(out, date & 31u, 2, '0');
  out += ' ';
  append_number(out, time >> 11, 2, '0');
  out += ':';
  append_number(out, (time >> 5) & 63u, 2, '0');
}

bool is_volume_path(const std::string& p) {
  return p.rfind("::", 0) == 0;
}

struct fat_options {
  std::string image;
  unsigned sector_size = 512;
  bool fixed_time = false;
};

// The image bound to drive 0 for the life of one command.
class session {
 public:
  explicit session(const fat_options& o) : options_(o) {}
  ~session() {
    sd::fat_reset_engine();
    sd::disk_reset();
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  int open(bool read_only) {
    if (options_.fixed_time) sd::fat_set_clock([] { return sd::fat_fixed_time; });
    sd::disk_reset();
    if (sd::disk_attach(0, std::make_unique<sd::image_file_driver>(
                               options_.image, static_cast<std::uint16_t>(options_.sector_size),
                               read_only)) != 0) {
      fmt::print(stderr, "zq5 fat: cannot open image {}: {}\n", options_.image,
                 std::strerror(errno));
      return exit_io;
    }
    sd::fat_register_volume(0, &volume_);
    return exit_ok;
  }
  sd::fat_volume& volume() { return volume_; }

 private:
  const fat_options& options_;
  sd::fat_volume volume_;
};

int engine_error(const std::string& what, unsigned r) {
  fmt::print(stderr, "zq5 fat: {}: {}\n", what, result_text(r));
  return exit_failed;
}

// Turns "::/a/b" (UTF-8) into the engine's "0:/a/b" (code page 437).
bool volume_path(const std::string& arg, std::string& out) {
  std::string rest = is_volume_path(arg) ? arg.substr(2) : arg;
  std::string cp;
  if (!utf8_to_cp437(rest, cp)) {
    fmt::print(stderr, "zq5 fat: {}: a character is outside code page 437\n", arg);
    return false;
  }
  if (cp.empty() || (cp[0] != '/' && cp[0] != '\\')) cp.insert(0, "/");
  out = "0:" + cp;
  return true;
}

std::string base_name(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const std::size_t at = s.find_last_of("/\\");
  return at == std::string::npos ? s : s.substr(at + 1);
}

bool volume_is_dir(const std::string& path) {
  auto d = std::make_unique<sd::fat_dir>();
  return sd::fat_open_dir(*d, path.c_str()) == sd::fat_ok;
}

int copy_in(const std::string& host, const std::string& target) {
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fmt::print(stderr, "zq5 fat: {}: {}\n", host, std::strerror(errno));
    return exit_io;
  }
  auto f = std::make_unique<sd::fat_file>();
  unsigned r = sd::fat_open(*f, target.c_str(), sd::fat_mode_write | sd::fat_mode_create_always);
  if (r != sd::fat_ok) {
    ::close(fd);
    return engine_error(host, r);
  }
  std::uint8_t* const buf = transfer_buffer();
  int rc = exit_ok;
  for (;;) {
    const ssize_t n = ::read(fd, buf, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fmt::print(stderr, "zq5 fat: {}: {}\n", host, std::strerror(errno));
      rc = exit_io;
      break;
    }
    if (n == 0) break;
    std::uint32_t done = 0;
    r = sd::fat_write(*f, buf, static_cast<std::uint32_t>(n), done);
    if (r != sd::fat_ok) {
      rc = engine_error(host, r);
      break;
    }
    if (done != static_cast<std::uint32_t>(n)) {
      fmt::print(stderr, "zq5 fat: {}: the volume is full\n", host);
      rc = exit_failed;
      break;
    }
  }
  ::close(fd);
  r = sd::fat_close(*f);
  if (r != sd::fat_ok && rc == exit_ok) rc = engine_error(host, r);
  return rc;
}

int copy_out(const std::string& source, const std::string& shown, int out_fd) {
  auto f = std::make_unique<sd::fat_file>();
  unsigned r = sd::fat_open(*f, source.c_str(), sd::fat_mode_read);
  if (r != sd::fat_ok) return engine_error(shown, r);
  std::uint8_t* const buf = transfer_buffer();
  int rc = exit_ok;
  for (;;) {
    std::uint32_t got = 0;
    r = sd::fat_read(*f, buf, static_cast<std::uint32_t>(kChunk), got);
    if (r != sd::fat_ok) {
      rc = engine_error(shown, r);
      break;
    }
    if (got == 0) break;
    std::size_t at = 0;
    while (at < got) {
      const ssize_t n = ::write(out_fd, buf + at, got - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fmt::print(stderr, "zq5 fat: writing {}: {}\n", shown, std::strerror(errno));
        rc = exit_io;
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    if (rc != exit_ok) break;
  }
  (void)sd::fat_close(*f);
  return rc;
}

std::uint64_t parse_size(const std::string& text, bool& ok) {
  ok = false;
  if (text.empty()) return 0;
  std::size_t used = 0;
  std::uint64_t v = 0;
  try {
    v = std::stoull(text, &used);
  } catch (...) {
    return 0;
  }
  const std::string unit = text.substr(used);
  if (unit == "K" || unit == "k") {
    v <<= 10;
  } else if (unit == "M" || unit == "m") {
    v <<= 20;
  } else if (unit == "G" || unit == "g") {
    v <<= 30;
  } else if (!unit.empty()) {
    return 0;
  }
  ok = true;
  return v;
}

}  // namespace

void add_fat_commands(CLI::App& app, const global_options& options, int& result) {
  auto opts = std::make_shared<fat_options>();
  auto* fat = app.add_subcommand("fat", "Use a FAT volume in an image file with the FAT engine");
  fat->require_subcommand(1);
  fat->add_option("--image", opts->image, "The image file")->required();
  fat->add_option("--sector-size", opts->sector_size, "Bytes per sector (512 to 4096)")
      ->check(CLI::IsMember({512u, 1024u, 2048u, 4096u}));
  fat->add_flag("--fixed-time", opts->fixed_time,
                "Stamp entries with 2013-04-01 00:00 instead of the local time");

  // format
  auto fmt_size = std::make_shared<std::string>();
  auto fmt_mbr = std::make_shared<bool>(false);
  auto fmt_cluster = std::make_shared<std::uint32_t>(0);
  auto* format = fat->add_subcommand("format", "Make an empty FAT volume on the image");
  format->add_option("--size", *fmt_size, "Create or resize the image first (bytes, K, M, G)");
  format->add_flag("--mbr", *fmt_mbr, "Put an MBR at sector 0 and the volume at sector 63");
  format->add_option("--cluster", *fmt_cluster, "Cluster size in bytes (0: automatic)");
  format->callback([opts, fmt_size, fmt_mbr, fmt_cluster, &result] {
    if (!fmt_size->empty()) {
      bool ok = false;
      const std::uint64_t bytes = parse_size(*fmt_size, ok);
      if (!ok || bytes == 0) {
        fmt::print(stderr, "zq5 fat: bad size {}\n", *fmt_size);
        result = exit_usage;
        return;
      }
      const int fd = ::open(opts->image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        fmt::print(stderr, "zq5 fat: {}: {}\n", opts->image, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        result = exit_io;
        return;
      }
      ::close(fd);
    }
    session s(*opts);
    if ((result = s.open(false)) != exit_ok) return;
    const unsigned r = sd::fat_make_fs(0, *fmt_mbr ? 0 : 1, *fmt_cluster);
    result = r == sd::fat_ok ? exit_ok : engine_error("format", r);
  });

  // ls
  auto ls_paths = std::make_shared<std::vector<std::string>>();
  auto* ls = fat->add_subcommand("ls", "List directories");
  ls->add_option("path", *ls_paths, "Directories (default ::/)");
  ls->callback([opts, ls_paths, &options, &result] {
    session s(*opts);
    if ((result = s.open(true)) != exit_ok) return;
    if (ls_paths->empty()) ls_paths->push_back("::/");
    std::string json = "[";
    std::string text;
    for (const auto& arg : *ls_paths) {
      std::string path;
      if (!volume_path(arg, path)) {
        result = exit_usage;
        return;
      }
      auto d = std::make_unique<sd::fat_dir>();
      unsigned r = sd::fat_open_dir(*d, path.c_str());
      if (r != sd::fat_ok) {
        result = engine_error(arg, r);
        return;
      }
      if (ls_paths->size() > 1 && !options.json) text += arg + ":\n";
      bool first = true;
      for (;;) {
        sd::fat_file_info info;
        r = sd::fat_read_dir(*d, info);
        if (r != sd::fat_ok) {
          result = engine_error(arg, r);
          return;
        }
        if (info.short_name[0] == 0) break;
        const std::string name =
            cp437_to_utf8(info.long_name[0] ? info.long_name : info.short_name);
        const bool dir = (info.attr & sd::fat_attr_directory) != 0;
        if (options.json) {
          std::string when;
          append_when(when, info.date, info.time);
          if (json.size() > 1) json += ",";
          json += fmt::format(
              "{{\"directory\":{},\"name\":{},\"short_name\":{},\"size\":{},\"is_dir\":{},"
              "\"attributes\":{},\"modified\":\"{}\"}}",
              json_string(arg), json_string(name), json_string(cp437_to_utf8(info.short_name)),
              info.size, dir ? "true" : "false", static_cast<unsigned>(info.attr), when);
        } else {
          // "%12s %s  %s\n": size or <DIR> right-aligned, the time, the name.
          if (dir) {
            text.append(7, ' ');
            text += "<DIR>";
          } else {
            append_number(text, info.size, 12, ' ');
          }
          text += ' ';
          append_when(text, info.date, info.time);
          text += "  ";
          text += name;
          text += '\n';
        }
        first = false;
      }
      (void)first;
    }
    if (options.json) {
      fmt::print("{}]\n", json);
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    result = exit_ok;
  });

  // cp
  auto cp_args = std::make_shared<std::vector<std::string>>();
  auto* cp = fat->add_subcommand("cp", "Copy files into (::DEST) or out of (::SOURCE) the volume");
  cp->add_option("files", *cp_args, "SOURCE... DEST")->required()->expected(2, -1);
  cp->callback([opts, cp_args, &result] {
    const std::string dest = cp_args->back();
    const std::vector<std::string> sources(cp_args->begin(), cp_args->end() - 1);
    const bool into = is_volume_path(dest);
    for (const auto& s : sources) {
      if (is_volume_path(s) == into) {
        fmt::print(stderr, "zq5 fat: cp copies between the host and the volume (::PATH)\n");
        result = exit_usage;
        return;
      }
    }
    session s(*opts);
    if ((result = s.open(!into)) != exit_ok) return;
    if (into) {
      std::string target;
      if (!volume_path(dest, target)) {
        result = exit_usage;
        return;
      }
      const bool to_dir = sources.size() > 1 || dest.back() == '/' || volume_is_dir(target);
      for (const auto& src : sources) {
        std::string path = target;
        if (to_dir) {
          std::string leaf;
          if (!utf8_to_cp437(base_name(src), leaf)) {
            fmt::print(stderr, "zq5 fat: {}: a character is outside code page 437\n", src);
            result = exit_usage;
            return;
          }
          if (path.back() != '/') path += '/';
          path += leaf;
        }
        if ((result = copy_in(src, path)) != exit_ok) return;
      }
      return;
    }
    struct stat st {};
    const bool to_dir = ::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (sources.size() > 1 && !to_dir) {
      fmt::print(stderr, "zq5 fat: {}: not a directory\n", dest);
      result = exit_usage;
      return;
    }
    for (const auto& src : sources) {
      std::string path;
      if (!volume_path(src, path)) {
        result = exit_usage;
        return;
      }
      const std::string out = to_dir ? dest + "/" + base_name(src.substr(2)) : dest;
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        fmt::print(stderr, "zq5 fat: {}: {}\n", out, std::strerror(errno));
        result = exit_io;
        return;
      }
      result = copy_out(path, src, fd);
      if (::close(fd) != 0 && result == exit_ok) result = exit_io;
      if (result != exit_ok) return;
    }
  });

  // cat
  auto cat_paths = std::make_shared<std::vector<std::string>>();
  auto* cat = fat->add_subcommand("cat", "Write files of the volume to standard output");
  cat->add_option("path", *cat_paths, "Files")->required();
  cat->callback([opts, cat_paths, &result] {
    session s(*opts);
    if ((result = s.open(true)) != exit_ok) return;
    std::fflush(stdout);
    for (const auto& arg : *cat_paths) {
      std::string path;
      if (!volume_path(arg, path)) {
        result = exit_usage;
        return;
      }
      if ((result = copy_out(path, arg, STDOUT_FILENO)) != exit_ok) return;
    }
  });

  // mkdir
  auto md_paths = std::make_shared<std::vector<std::string>>();
  auto md_parents = std::make_shared<bool>(false);
  auto* mkdir = fat->add_subcommand("mkdir", "Make directories");
  mkdir->add_option("path", *md_paths, "Directories")->required();
  mkdir->add_flag("-p,--parents", *md_parents, "Make missing parents; existing ones are fine");
  mkdir->callback([opts, md_paths, md_parents, &result] {
    session s(*opts);
    if ((result = s.open(false)) != exit_ok) return;
    for (const auto& arg : *md_paths) {
      std::string path;
      if (!volume_path(arg, path)) {
        result = exit_usage;
        return;
      }
      if (*md_parents) {
        for (std::size_t at = 3; (at = path.find('/', at)) != std::string::npos; ++at) {
          const unsigned r = sd::fat_make_dir(path.substr(0, at).c_str());
          if (r != sd::fat_ok && r != sd::fat_exists) {
            result = engine_error(arg, r);
            return;
          }
        }
      }
      const unsigned r = sd::fat_make_dir(path.c_str());
      if (r != sd::fat_ok && !(*md_parents && r == sd::fat_exists)) {
        result = engine_error(arg, r);
        return;
      }
    }
  });

  // rm
  auto rm_paths = std::make_shared<std::vector<std::string>>();
  auto* rm = fat->add_subcommand("rm", "Remove files and empty directories");
  rm->add_option("path", *rm_paths, "Files or empty directories")->required();
  rm->callback([opts, rm_paths, &result] {
    session s(*opts);
    if ((result = s.open(false)) != exit_ok) return;
    for (const auto& arg : *rm_paths) {
      std::string path;
      if (!volume_path(arg, path)) {
        result = exit_usage;
        return;
      }
      const unsigned r = sd::fat_remove(path.c_str());
      if (r != sd::fat_ok) {
        result = engine_error(arg, r);
        return;
      }
    }
  });

  // mv
  auto mv_from = std::make_shared<std::string>();
  auto mv_to = std::make_shared<std::string>();
  auto* mv = fat->add_subcommand("mv", "Rename or move a file or directory within the volume");
  mv->add_option("from", *mv_from, "::OLD")->required();
  mv->add_option("to", *mv_to, "::NEW")->required();
  mv->callback([opts, mv_from, mv_to, &result] {
    session s(*opts);
    if ((result = s.open(false)) != exit_ok) return;
    std::string from;
    std::string to;
    if (!volume_path(*mv_from, from) || !volume_path(*mv_to, to)) {
      result = exit_usage;
      return;
    }
    to = to.substr(2);  // the new name takes no drive prefix
    if (volume_is_dir("0:" + to)) to += "/" + base_name(from.substr(2));
    const unsigned r = sd::fat_rename(from.c_str(), to.c_str());
    result = r == sd::fat_ok ? exit_ok : engine_error(*mv_from, r);
  });

  // df
  auto* df = fat->add_subcommand("df", "Show the volume's size and free space");
  df->callback([opts, &options, &result] {
    session s(*opts);
    if ((result = s.open(true)) != exit_ok) return;
    std::uint32_t free_clusters = 0;
    sd::fat_volume* fs = nullptr;
    const unsigned r = sd::fat_get_free("0:/", free_clusters, fs);
    if (r != sd::fat_ok) {
      result = engine_error("df", r);
      return;
    }
    const std::uint64_t cluster = std::uint64_t{fs->csize} * fs->ssize;
    const std::uint64_t clusters = fs->n_fatent - 2u;
    const char* type = fs->fs_type == sd::fat12   ? "FAT12"
                       : fs->fs_type == sd::fat16 ? "FAT16"
                                                  : "FAT32";
    if (options.json) {
      fmt::print(
          "{{\"type\":\"{}\",\"sector_size\":{},\"cluster_size\":{},\"clusters\":{},"
          "\"free_clusters\":{},\"total_bytes\":{},\"free_bytes\":{}}}\n",
          type, fs->ssize, cluster, clusters, free_clusters, clusters * cluster,
          free_clusters * cluster);
    } else {
      fmt::print("{}, {} clusters of {} bytes: {} bytes, {} bytes free\n", type, clusters, cluster,
                 clusters * cluster, free_clusters * cluster);
    }
    result = exit_ok;
  });
}

}  // namespace zq5::cli

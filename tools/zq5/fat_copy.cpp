// SPDX-License-Identifier: Apache-2.0
// zq5 fat cp and cat: files between the host and the volume. A copy opens its source before it
// touches the destination, and a failed copy leaves neither a partial host file nor a partial
// volume file behind.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fat_cli.h"

namespace zq5::cli::fat {

namespace {

// Small enough to stay in the L2 cache between the read into it and the write out of it (with
// 4 MiB every byte goes through main memory twice); a volume write leaves its FAT changes in the
// cache, so the chunk size does not set the number of requests.
constexpr std::size_t kChunk = 256u << 10;

// One transfer buffer for every file of a command, left uninitialised.
std::uint8_t* transfer_buffer() {
  static const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  return buffer.get();
}

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Closes now; false when the close reported an error (data not stored).
  bool reset() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string host_error(const std::string& what) {
  return fmt::format("zq5 fat: {}: {}\n", what, std::strerror(errno));
}

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// A host destination. A regular file is written under a temporary name in its directory and
// renamed over the destination once complete; a device or pipe (/dev/null, a FIFO) is written
// in place, since it cannot be replaced.
class host_output {
 public:
  host_output() = default;
  ~host_output() { abandon(); }
  host_output(const host_output&) = delete;
  host_output& operator=(const host_output&) = delete;

  int begin(const std::string& dest) {
    target_ = dest;
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The copy lands where the link points, as with any write through it; the link stays.
      char resolved[PATH_MAX];
      if (::realpath(dest.c_str(), resolved) == nullptr) {
        fmt::print(stderr, "{}", host_error(dest));
        return exit_io;
      }
      target_ = resolved;
    }
    mode_t mode = 0666;
    if (::stat(target_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        fmt::print(stderr, "zq5 fat: {}: is a directory\n", dest);
        return exit_io;
      }
      if (!S_ISREG(st.st_mode)) {
        fd_.adopt(::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (fd_.get() < 0) {
          fmt::print(stderr, "{}", host_error(dest));
          return exit_io;
        }
        direct_ = true;
        return exit_ok;
      }
      // The copy replaces the file, as writing into it would: so it must be writable, and the
      // new file keeps its mode and, where we may set it, its owner.
      if (::access(target_.c_str(), W_OK) != 0) {
        fmt::print(stderr, "{}", host_error(dest));
        return exit_io;
      }
      mode = st.st_mode & 07777;
      owner_ = st.st_uid;
      group_ = st.st_gid;
      keep_owner_ = true;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode &= ~mask;
    }
    const std::size_t slash = target_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string temp = dir + (slash == std::string::npos ? "/" : "") + ".zq5-copy-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    fd_.adopt(::mkostemp(name.data(), O_CLOEXEC));
    if (fd_.get() < 0) {
      fmt::print(stderr, "{}", host_error(dest));
      return exit_io;
    }
    temp_ = name.data();
    if (::fchmod(fd_.get(), mode) != 0) {
      fmt::print(stderr, "{}", host_error(dest));
      return exit_io;
    }
    if (keep_owner_) (void)::fchown(fd_.get(), owner_, group_);
    return exit_ok;
  }

  int fd() const { return fd_.get(); }

  int commit(const std::string& shown) {
    if (!fd_.reset()) {
      fmt::print(stderr, "{}", host_error(shown));
      return exit_io;
    }
    if (direct_) return exit_ok;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      fmt::print(stderr, "{}", host_error(shown));
      return exit_io;
    }
    temp_.clear();
    return exit_ok;
  }

  void abandon() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string target_;
  std::string temp_;
  unique_fd fd_;
  bool direct_ = false;
  bool keep_owner_ = false;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

// A volume file being written; removed again unless the copy completes.
class volume_output {
 public:
  explicit volume_output(std::string path) : path_(std::move(path)) {}
  ~volume_output() {
    if (!open_) return;
    (void)sd::fat_close(*file_);
    (void)sd::fat_remove(path_.c_str());
  }
  volume_output(const volume_output&) = delete;
  volume_output& operator=(const volume_output&) = delete;

  unsigned open() {
    const unsigned r =
        sd::fat_open(*file_, path_.c_str(), sd::fat_mode_write | sd::fat_mode_create_always);
    open_ = r == sd::fat_ok;
    return r;
  }
  sd::fat_file& file() { return *file_; }
  unsigned commit() {
    open_ = false;
    const unsigned r = sd::fat_close(*file_);
    if (r != sd::fat_ok) (void)sd::fat_remove(path_.c_str());
    return r;
  }

 private:
  std::string path_;
  std::unique_ptr<sd::fat_file> file_ = std::make_unique<sd::fat_file>();
  bool open_ = false;
};

int copy_in(const std::string& host, const std::string& target, const std::string& shown) {
  const unique_fd in(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    fmt::print(stderr, "{}", host_error(host));
    return exit_io;
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    fmt::print(stderr, "{}", host_error(host));
    return exit_io;
  }
  if (S_ISDIR(st.st_mode)) {
    fmt::print(stderr, "zq5 fat: {}: is a directory\n", host);
    return exit_io;
  }
  volume_output out(target);
  unsigned r = out.open();
  if (r != sd::fat_ok) return engine_error(shown, r);
  std::uint8_t* const buf = transfer_buffer();
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fmt::print(stderr, "{}", host_error(host));
      return exit_io;
    }
    if (n == 0) break;
    std::uint32_t done = 0;
    r = sd::fat_write(out.file(), buf, static_cast<std::uint32_t>(n), done);
    if (r != sd::fat_ok) return engine_error(shown, r);
    if (done != static_cast<std::uint32_t>(n)) {
      fmt::print(stderr, "zq5 fat: {}: the volume is full\n", shown);
      return exit_failed;
    }
  }
  r = out.commit();
  return r == sd::fat_ok ? exit_ok : engine_error(shown, r);
}

// Copies an open volume file to fd.
int copy_open_file(sd::fat_file& f, const std::string& shown, int fd) {
  std::uint8_t* const buf = transfer_buffer();
  for (;;) {
    std::uint32_t got = 0;
    const unsigned r = sd::fat_read(f, buf, static_cast<std::uint32_t>(kChunk), got);
    if (r != sd::fat_ok) return engine_error(shown, r);
    if (got == 0) return exit_ok;
    if (!write_all(fd, buf, got)) {
      fmt::print(stderr, "{}", host_error("writing " + shown));
      return exit_io;
    }
  }
}

class volume_input {
 public:
  ~volume_input() {
    if (open_) (void)sd::fat_close(*file_);
  }
  unsigned open(const std::string& path) {
    const unsigned r = sd::fat_open(*file_, path.c_str(), sd::fat_mode_read);
    open_ = r == sd::fat_ok;
    return r;
  }
  sd::fat_file& file() { return *file_; }

 private:
  std::unique_ptr<sd::fat_file> file_ = std::make_unique<sd::fat_file>();
  bool open_ = false;
};

int copy_out(const std::string& source, const std::string& shown, const std::string& dest) {
  volume_input in;
  const unsigned r = in.open(source);
  if (r != sd::fat_ok) return engine_error(shown, r);
  host_output out;
  int rc = out.begin(dest);
  if (rc == exit_ok) rc = copy_open_file(in.file(), shown, out.fd());
  if (rc == exit_ok) rc = out.commit(dest);
  return rc;
}

int copy_into_volume(const std::vector<std::string>& sources, const std::string& dest) {
  std::string target;
  if (!volume_path(dest, target)) return exit_usage;
  const bool to_dir = sources.size() > 1 || dest.back() == '/' || volume_is_dir(target);
  for (const auto& src : sources) {
    std::string path = target;
    std::string shown = dest;
    if (to_dir) {
      std::string leaf;
      if (!utf8_to_cp437(base_name(src), leaf)) {
        fmt::print(stderr, "zq5 fat: {}: a character is outside code page 437\n", src);
        return exit_usage;
      }
      if (path.back() != '/') path += '/';
      path += leaf;
      shown = "::" + path.substr(2);
    }
    if (const int rc = copy_in(src, path, shown); rc != exit_ok) return rc;
  }
  return exit_ok;
}

int copy_out_of_volume(const std::vector<std::string>& sources, const std::string& dest) {
  struct stat st {};
  const bool to_dir = ::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (sources.size() > 1 && !to_dir) {
    fmt::print(stderr, "zq5 fat: {}: not a directory\n", dest);
    return exit_usage;
  }
  for (const auto& src : sources) {
    std::string path;
    if (!volume_path(src, path)) return exit_usage;
    const std::string out = to_dir ? dest + "/" + base_name(src.substr(2)) : dest;
    if (const int rc = copy_out(path, src, out); rc != exit_ok) return rc;
  }
  return exit_ok;
}

}  // namespace

void add_copy_commands(CLI::App& fat, const std::shared_ptr<fat_options>& opts, int& result) {
  auto cp_args = std::make_shared<std::vector<std::string>>();
  auto* cp = fat.add_subcommand("cp", "Copy files into (::DEST) or out of (::SOURCE) the volume");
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
    result = into ? copy_into_volume(sources, dest) : copy_out_of_volume(sources, dest);
    if (into && result == exit_ok) result = s.sync();
  });

  auto cat_paths = std::make_shared<std::vector<std::string>>();
  auto* cat = fat.add_subcommand("cat", "Write files of the volume to standard output");
  cat->add_option("path", *cat_paths, "Files")->required();
  cat->callback([opts, cat_paths, &result] {
    session s(*opts);
    if ((result = s.open(true)) != exit_ok) return;
    // What stdio holds goes out before the file's bytes, which bypass it.
    (void)std::fflush(stdout);
    for (const auto& arg : *cat_paths) {
      std::string path;
      if (!volume_path(arg, path)) {
        result = exit_usage;
        return;
      }
      volume_input in;
      const unsigned r = in.open(path);
      if (r != sd::fat_ok) {
        result = engine_error(arg, r);
        return;
      }
      if ((result = copy_open_file(in.file(), arg, STDOUT_FILENO)) != exit_ok) return;
    }
  });
}

}  // namespace zq5::cli::fat

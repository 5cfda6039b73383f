// SPDX-License-Identifier: Apache-2.0
#include "core/private_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zq5::vtoken {
namespace {

// Opens and creates directories and files, judging existing ones by their open descriptor, so that
// what was checked is what the caller gets. The descriptor from open_private_directory can be
// passed as dir_fd to open_regular_file and create_temp_file, whose names then resolve inside that
// directory even if its path is renamed. A failure yields an invalid unique_fd and a reason text,
// and a descriptor opened on the way is closed by its owner.
std::string mode_text(mode_t mode) {
  char text[8];
  static_cast<void>(std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777)));
  return text;
}

// Clears O_NONBLOCK alone and writes the other status flags back, so an O_APPEND the caller asked
// for survives.
bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

std::string owner_text(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0')
    text.append(" (").append(found->pw_name).append(")");
  return text;
}

// The old descriptor is closed before the new one is stored, so fd must not be the one already
// held.
void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

unique_fd open_private_directory(const std::string& given, bool create, std::string* error) {
  std::string path = given;
  // "link/" would resolve the link even with O_NOFOLLOW.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = (path.empty() ? given : path) + ": " + why;
    return unique_fd();
  };
  if (path.empty()) return refuse("empty directory name");

  if (create) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      const std::string prefix = path.substr(0, slash);
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse("cannot create " + prefix + ": " + std::strerror(errno));
      if (slash == std::string::npos) break;
    }
  }

  unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return refuse("is a symbolic link; refused, only a real directory is used");
    return refuse(e == ENOTDIR ? std::string("is not a directory") : std::strerror(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  if (st.st_uid != ::geteuid())
    return refuse("is owned by " + owner_text(st.st_uid) + " and not by this user, " +
                  owner_text(::geteuid()) + "; refused");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refuse("can be written by group or others (mode " + mode_text(st.st_mode) +
                  "); refused, make it private with chmod 700");
  return fd;
}

unique_fd open_regular_file(int dir_fd, const std::string& name, int access, bool create,
                            std::string* error, int* error_code, bool* created) {
  auto fail = [&](int code, const std::string& why) {
    if (error != nullptr) *error = name + ": " + why;
    if (error_code != nullptr) *error_code = code;
    return unique_fd();
  };
  if (created != nullptr) *created = false;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no peer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (create) {
    // The exclusive create comes first, so *created is true only when this call made the file.
    // EEXIST is no failure: it leads on to the checks for an existing file.
    unique_fd fd(::openat(dir_fd, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
    if (fd) {
      if (!set_blocking(fd.get())) return fail(errno, std::strerror(errno));
      if (created != nullptr) *created = true;
      return fd;
    }
    if (errno != EEXIST) return fail(errno, std::strerror(errno));
  }
  // Judged before the open as well, so that not even a device is opened where a file belongs.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(errno, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail(0, "is a symbolic link; refused");
  if (!S_ISREG(st.st_mode)) return fail(0, "is not a regular file; refused");
  unique_fd fd(::openat(dir_fd, name.c_str(), flags));
  if (!fd) {
    const int e = errno;
    // The name was judged a regular file a moment ago, so these codes mean it was replaced between
    // the two calls. Code 0 marks a refusal rather than a system error.
    if (e == ELOOP) return fail(0, "is a symbolic link; refused");
    if (e == ENXIO || e == EISDIR) return fail(0, "is not a regular file; refused");
    return fail(e, std::strerror(e));
  }
  // Checks the opened object itself, since the name may have pointed elsewhere by the time of the
  // open.
  if (::fstat(fd.get(), &st) != 0) return fail(errno, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(0, "is not a regular file; refused");
  if (!set_blocking(fd.get())) return fail(errno, std::strerror(errno));
  return fd;
}

unique_fd create_temp_file(int dir_fd, const std::string& prefix, std::string* name,
                           std::string* error) {
  static constexpr char k_hex[] = "0123456789abcdef";
  // An interrupted getrandom and a name already taken each use up one of the 100 attempts; other
  // errors end the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      if (error != nullptr) *error = std::string("no random name: ") + std::strerror(errno);
      return unique_fd();
    }
    std::string candidate = prefix;
    // Eight random bytes become 16 hex digits, high half first: 0xA7 adds "a7".
    for (const unsigned char b : random) {
      candidate += k_hex[b >> 4];
      candidate += k_hex[b & 0x0F];
    }
    unique_fd fd(::openat(dir_fd, candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      *name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) {
      if (error != nullptr) *error = candidate + ": " + std::strerror(errno);
      return unique_fd();
    }
  }
  if (error != nullptr) *error = prefix + "*: no free name";
  return unique_fd();
}

}  // namespace zq5::vtoken

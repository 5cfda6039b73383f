// SPDX-License-Identifier: Apache-2.0
// Machine-wide named lock: flock on a file of the lock directory, opened read-only. The file is
// never written, truncated or mapped, so another user can take the lock but not corrupt it, and
// the kernel ends a hold when its holder dies. Threads of this process are serialised by a
// process-local timed mutex first; recursion is counted per thread.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/named_mutex.h"
#include "platform/settings.h"

namespace zq5::platform {
namespace {

using steady = std::chrono::steady_clock;

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// "zq5-lock-", the namespace and '-' when there is one (the setting admits only letters, digits,
// '-' and '_'), a sanitized prefix of the name (no '-'), '-' and the hash of the namespace and
// the name. Without a namespace the name is what every version of the library uses.
std::string lock_file_name(std::string_view name, const std::string& space) {
  std::string file = "zq5-lock-";
  if (!space.empty()) file += space + "-";
  for (const char c : name.substr(0, 32)) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    file += plain ? c : '_';
  }
  const std::uint64_t digest =
      space.empty() ? fnv1a64(name) : fnv1a64(space + '/' + std::string(name));
  char hash[24];
  static_cast<void>(
      std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(digest)));
  return file + hash;
}

// The pid holding a flock on the inode, from /proc/locks; 0 when it cannot be told.
int flock_holder(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:9876 0 EOF"
    char kind[16] = {};
    char mode[16] = {};
    char access[16] = {};
    int pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid,
                    &major, &minor, &ino) == 7 &&
        std::string_view(kind) == "FLOCK" && ino == static_cast<unsigned long long>(inode) &&
        pid > 0) {
      return pid;
    }
  }
  return 0;
}

// The in-process half of the lock: held by one thread at a time, waited for up to a steady
// deadline. Built from a mutex and a condition variable rather than std::timed_mutex, whose
// steady-clock wait (pthread_mutex_clocklock) the thread sanitizer of this toolchain does not
// see, so that every sanitized run reports false lock errors.
class local_lock {
 public:
  bool try_lock_until(steady::time_point deadline) {
    std::unique_lock hold(guard_);
    if (!released_.wait_until(hold, deadline, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void unlock() {
    {
      const std::lock_guard hold(guard_);
      taken_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex guard_;
  std::condition_variable released_;
  bool taken_ = false;
};

// Everything this process knows about one name; shared by every handle of the name.
struct lock_state {
  explicit lock_state(std::string lock_name) : name(std::move(lock_name)) {}

  std::string name;
  std::string file;   // its name in the lock directory, as of the last hold
  std::string space;  // the namespace setting it was named under
  std::unique_ptr<local_lock> local = std::make_unique<local_lock>();
  // Read by any thread to tell the owner's recursive holds from a new waiter.
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // holds of the owner
  // The lock directory and the lock file stay open between holds, both opened by this process
  // (not inherited): every system call saved here is one less inside every export.
  int directory = -1;
  std::string directory_path;
  dev_t directory_dev = 0;
  ino_t directory_ino = 0;
  int fd = -1;
  dev_t fd_dev = 0;
  ino_t fd_ino = 0;
  pid_t opened_by = 0;
  std::mutex facts;  // guards the two below, read by any thread
  std::map<std::thread::id, int> holders_seen;
  std::map<std::thread::id, std::string> problems;
};

std::mutex& registry_guard() {
  static std::mutex guard;
  return guard;
}

std::map<std::string, std::shared_ptr<lock_state>>& registry() {
  static std::map<std::string, std::shared_ptr<lock_state>> states;
  return states;
}

// A forked child inherits the lock files' open descriptions and would share their holds with
// the parent; it starts over with fresh states instead.
void forget_after_fork() {
  for (auto& [name, state] : registry()) {
    static_cast<void>(state->local.release());  // may be held by a thread that is not here
    state->local = std::make_unique<local_lock>();
    state->owner.store(std::thread::id());
    state->depth = 0;
    if (state->fd >= 0) ::close(state->fd);  // the parent's holds stay with the parent
    state->fd = -1;
    if (state->directory >= 0) ::close(state->directory);
    state->directory = -1;
  }
}

std::shared_ptr<lock_state> state_of(std::string_view name) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, forget_after_fork);
    return true;
  }();
  static_cast<void>(registered);
  const std::lock_guard<std::mutex> hold(registry_guard());
  auto& slot = registry()[std::string(name)];
  if (!slot) slot = std::make_shared<lock_state>(std::string(name));
  return slot;
}

// Nobody but root or this user can swap the directory's entries: owned by one of them, and
// sticky when others may write to it.
bool safe_directory(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

std::string unsafe_directory_problem(const std::string& directory) {
  return "the lock directory " + directory +
         " is not owned by root or this user, or others may replace its files";
}

// Opens the lock directory, when it is safe; its identity goes to st.
int open_lock_directory(const std::string& directory, struct stat& st, std::string& problem) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    problem = "cannot open the lock directory " + directory;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !safe_directory(st)) {
    ::close(fd);
    problem = unsafe_directory_problem(directory);
    return -1;
  }
  return fd;
}

// The lock file, created read-only for everybody when missing. Only a regular file that nobody
// but its owner may change is used; it is never written. Its identity goes to st.
int open_lock_file(int directory, const std::string& file, struct stat& st, std::string& problem) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(directory, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(directory, file.c_str(),
                    O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0444);
      if (fd < 0 && errno == EEXIST) continue;  // another process made it first
      if (fd >= 0) ::fchmod(fd, 0444);          // whatever the umask, every user must open it
    }
    if (fd < 0) {
      problem = "cannot open the lock file " + file + ": " + std::strerror(errno);
      return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      ::close(fd);
      problem = "the lock file " + file + " is not a regular file that only its owner may change";
      return -1;
    }
    return fd;
  }
  problem = "the lock file " + file + " keeps changing";
  return -1;
}

class flock_mutex final : public named_mutex {
 public:
  explicit flock_mutex(std::shared_ptr<lock_state> state) : state_(std::move(state)) {}

  lock_outcome lock(std::uint32_t timeout_ms) override {
    lock_state& s = *state_;
    const auto me = std::this_thread::get_id();
    if (s.owner.load() == me) {
      ++s.depth;
      return lock_outcome::acquired;
    }
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    if (!s.local->try_lock_until(deadline)) {
      // Another thread of this process holds it; whom it waits for is that thread's business.
      note_holder(::getpid());
      return lock_outcome::timed_out;
    }
    const lock_outcome outcome = take_machine_wide(deadline);
    if (outcome != lock_outcome::acquired) {
      s.local->unlock();
      return outcome;
    }
    s.owner.store(me);
    s.depth = 1;
    note_problem({});
    return lock_outcome::acquired;
  }

  bool unlock() override {
    lock_state& s = *state_;
    if (s.owner.load() != std::this_thread::get_id() || s.depth < 1) return false;
    if (--s.depth == 0) {
      if (s.fd >= 0) ::flock(s.fd, LOCK_UN);
      s.owner.store(std::thread::id());
      s.local->unlock();
    }
    return true;
  }

  int holds() const override {
    return state_->owner.load() == std::this_thread::get_id() ? state_->depth : 0;
  }

  int last_holder() const override {
    const std::lock_guard<std::mutex> hold(state_->facts);
    const auto found = state_->holders_seen.find(std::this_thread::get_id());
    return found != state_->holders_seen.end() ? found->second : 0;
  }

  std::string problem() const override {
    const std::lock_guard<std::mutex> hold(state_->facts);
    const auto found = state_->problems.find(std::this_thread::get_id());
    return found != state_->problems.end() ? found->second : std::string();
  }

 private:
  void note_holder(int pid) {
    const std::lock_guard<std::mutex> hold(state_->facts);
    state_->holders_seen[std::this_thread::get_id()] = pid;
  }
  void note_problem(std::string text) {
    const std::lock_guard<std::mutex> hold(state_->facts);
    if (text.empty()) {
      state_->problems.erase(std::this_thread::get_id());
    } else {
      state_->problems[std::this_thread::get_id()] = std::move(text);
    }
  }

  // The lock directory, kept open while the path still leads to it and it is still safe; that
  // one stat() replaces opening, checking and closing it on every hold. Called with the local
  // lock held, like everything that touches the state's descriptors.
  bool use_directory(pid_t me, std::string& problem) {
    lock_state& s = *state_;
    const std::string path = lock_directory();
    if (s.directory >= 0 && s.opened_by == me && path == s.directory_path) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && st.st_dev == s.directory_dev &&
          st.st_ino == s.directory_ino) {
        if (safe_directory(st)) return true;
        problem = unsafe_directory_problem(path);
        return false;
      }
    }
    // Another directory, or descriptors inherited from the parent: start over with this one.
    if (s.opened_by == me) {
      if (s.fd >= 0) ::close(s.fd);
      if (s.directory >= 0) ::close(s.directory);
    }
    s.fd = -1;
    s.directory = -1;
    s.opened_by = me;
    struct stat st {};
    s.directory = open_lock_directory(path, st, problem);
    if (s.directory < 0) return false;
    s.directory_path = path;
    s.directory_dev = st.st_dev;
    s.directory_ino = st.st_ino;
    return true;
  }

  // Called with the local lock held, so only one thread of this process is here.
  lock_outcome take_machine_wide(steady::time_point deadline) {
    lock_state& s = *state_;
    const pid_t me = ::getpid();
    std::string problem;
    if (!use_directory(me, problem)) {
      note_problem(problem);
      return lock_outcome::unusable;
    }
    // The namespace setting may have changed since the last hold (a test sets it at its start,
    // after the library made its locks): the lock file follows it, as the directory does.
    if (std::string space = lock_namespace(); s.file.empty() || space != s.space) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
      s.file = lock_file_name(s.name, space);
      s.space = std::move(space);
    }
    auto pause = std::chrono::milliseconds(1);
    lock_outcome outcome = lock_outcome::unusable;
    for (;;) {
      if (s.fd < 0) {
        struct stat st {};
        s.fd = open_lock_file(s.directory, s.file, st, problem);
        if (s.fd < 0) break;
        s.fd_dev = st.st_dev;
        s.fd_ino = st.st_ino;
      }
      if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) {
        // The name must still lead to the file we locked: whoever owns the file may unlink or
        // replace it, and then the next caller locks the new one. Take that one instead, so
        // that an owner can delay the others but never split them.
        struct stat named {};
        if (::fstatat(s.directory, s.file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == s.fd_dev && named.st_ino == s.fd_ino) {
          outcome = lock_outcome::acquired;
          break;
        }
        ::flock(s.fd, LOCK_UN);
        ::close(s.fd);
        s.fd = -1;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        problem = std::string("cannot lock the lock file: ") + std::strerror(errno);
        break;
      }
      const auto now = steady::now();
      if (now >= deadline) {
        note_holder(flock_holder(s.fd_ino));
        outcome = lock_outcome::timed_out;
        break;
      }
      std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (outcome == lock_outcome::unusable) note_problem(problem);
    return outcome;
  }

  std::shared_ptr<lock_state> state_;
};

}  // namespace

std::string lock_file_path(std::string_view name) {
  return lock_directory() + "/" + lock_file_name(name, lock_namespace());
}

std::unique_ptr<named_mutex> open_named_mutex(std::string_view name) {
  return std::make_unique<flock_mutex>(state_of(name));
}

}  // namespace zq5::platform

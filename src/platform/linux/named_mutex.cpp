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
#include <vector>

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
  std::string shared_file;  // the name every user shares, in the lock directory
  std::string file;         // the name locked: the shared one or this user's own
  std::string space;        // the namespace setting it was named under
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
  bool marked = false;  // holds carry a record lock that other processes' calls test
  // A descriptor of this lock file that a holder passed on (ZQ5_HELD_TOKEN), duplicated into
  // one of our own; -1 when none. When it is the one that carries the hold, the owner shares
  // that hold (shared) instead of taking one: nothing to take or release machine-wide.
  int inherited = -1;
  bool shared = false;
  bool machine_wide_released = false;  // the owner let the machine-wide half go for a while
  // Guards the descriptors and the file name: held_elsewhere runs on any thread, beside the
  // owner's lock and unlock.
  std::unique_ptr<std::mutex> io = std::make_unique<std::mutex>();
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
    static_cast<void>(state->io.release());
    state->io = std::make_unique<std::mutex>();
    state->owner.store(std::thread::id());
    state->depth = 0;
    state->shared = false;
    state->machine_wide_released = false;
    if (state->fd >= 0) ::close(state->fd);  // the parent's holds stay with the parent
    state->fd = -1;
    if (state->inherited >= 0) ::close(state->inherited);  // found again from the setting
    state->inherited = -1;
    if (state->directory >= 0) ::close(state->directory);
    state->directory = -1;
  }
}

std::shared_ptr<lock_state> state_of(std::string_view name, hold_marking marking) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, forget_after_fork);
    return true;
  }();
  static_cast<void>(registered);
  const std::lock_guard<std::mutex> hold(registry_guard());
  auto& slot = registry()[std::string(name)];
  if (!slot) slot = std::make_shared<lock_state>(std::string(name));
  if (marking == hold_marking::marked) slot->marked = true;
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

// The lock file, created read-only for everybody when missing (and create allows it). Only a
// regular file that nobody but its owner may change is used; it is never written. Its identity
// goes to st. -1 with errno ENOENT and no problem when it is missing and create is false.
int open_lock_file(int directory, const std::string& file, struct stat& st, std::string& problem,
                   bool create = true) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(directory, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && !create) return -1;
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

// This user's own file beside the shared one.
std::string own_file_name(const std::string& shared) {
  return shared + "-u" + std::to_string(::geteuid());
}

// Whether the shared name leads to a file that root laid down.
bool root_file_at(int directory, const std::string& shared) {
  struct stat st {};
  return ::fstatat(directory, shared.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == 0;
}

// The file to lock for the shared name; its name goes to chosen, its identity to st. The owner of
// a lock file can rename a fresh file over it at any moment, and then the callers that open the
// name afterwards lock another file than those that opened it before: the shared file is used
// only when root owns it (the install's tmpfiles.d rule lays it down at boot; a root process
// makes it when missing). Otherwise the processes of this user meet on a file of their own,
// which no other user can replace; one that another user made under that name is refused, as is
// anything but a regular file under either name.
int open_trusted_lock_file(int directory, const std::string& shared, std::string& chosen,
                           struct stat& st, std::string& problem) {
  int fd = open_lock_file(directory, shared, st, problem, ::geteuid() == 0);
  if (fd >= 0 && st.st_uid == 0) {
    chosen = shared;
    return fd;
  }
  if (fd >= 0) {
    ::close(fd);
  } else if (!problem.empty()) {
    return -1;
  }
  chosen = own_file_name(shared);
  fd = open_lock_file(directory, chosen, st, problem);
  if (fd >= 0 && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    ::close(fd);
    problem = "the lock file " + chosen + " belongs to another user";
    return -1;
  }
  return fd;
}

// The hold mark: a shared record lock on the whole file, owned by the open file (an open file
// description lock, like flock's), so that it goes with the flock hold it stands beside and
// with every descriptor that shares it. Shared, since the file is open only for reading.
bool set_mark(int fd, short type) {
  struct flock mark {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &mark) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether an open file other than the one behind fd carries the mark.
bool marked_by_others(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// The descriptor passed on by a holder that is this very lock file, duplicated so that the
// program closing or reusing its number changes nothing here; -1 when none is.
int inherited_descriptor(dev_t dev, ino_t ino) {
  static const std::vector<int> passed = held_lock_descriptors();
  for (const int fd : passed) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
      return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
  }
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
      {
        const std::lock_guard io(*s.io);
        if (s.shared) {
          s.shared = false;  // the hold is the one who passed it on; theirs to end
        } else if (s.fd >= 0 && !s.machine_wide_released) {
          if (s.marked) set_mark(s.fd, F_UNLCK);
          ::flock(s.fd, LOCK_UN);
        }
        s.machine_wide_released = false;
      }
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

  bool held_elsewhere() override {
    lock_state& s = *state_;
    if (!s.marked) return false;
    const std::lock_guard io(*s.io);
    // The file stays open between calls; it is opened again only when the settings that name
    // it changed (or a fork left none), so that the usual answer is the test alone.
    // A file this process holds stays as it is: closing it would end the hold.
    const bool held_here = s.owner.load() != std::thread::id();
    if (s.fd < 0 || (!held_here && (s.directory < 0 || lock_directory() != s.directory_path ||
                                    lock_namespace() != s.space))) {
      std::string problem;
      if (!use_directory(::getpid(), problem) || !use_file(problem)) return false;
    }
    // Through the descriptor passed on by a holder, its hold is not another's.
    return marked_by_others(s.inherited >= 0 ? s.inherited : s.fd);
  }

  void release_machine_wide() override {
    lock_state& s = *state_;
    if (s.owner.load() != std::this_thread::get_id() || s.depth < 1) return;
    const std::lock_guard io(*s.io);
    if (s.shared || s.machine_wide_released) return;
    if (s.fd >= 0) {
      if (s.marked) set_mark(s.fd, F_UNLCK);
      ::flock(s.fd, LOCK_UN);
    }
    s.machine_wide_released = true;
  }

  lock_outcome retake_machine_wide(std::uint32_t timeout_ms) override {
    lock_state& s = *state_;
    if (s.owner.load() != std::this_thread::get_id() || s.depth < 1) {
      return lock_outcome::unusable;
    }
    {
      const std::lock_guard io(*s.io);
      if (!s.machine_wide_released) return lock_outcome::acquired;
    }
    const lock_outcome outcome =
        take_machine_wide(steady::now() + std::chrono::milliseconds(timeout_ms));
    if (outcome == lock_outcome::acquired) {
      const std::lock_guard io(*s.io);
      s.machine_wide_released = false;
    }
    return outcome;
  }

  lock_outcome wait_for_others(std::uint32_t timeout_ms) override {
    lock_state& s = *state_;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    int probe = -1;
    {
      const std::lock_guard io(*s.io);
      // Held here, machine-wide: then nobody else is inside.
      if (s.owner.load() != std::thread::id() && !s.machine_wide_released && !s.shared &&
          s.fd >= 0) {
        return lock_outcome::acquired;
      }
      std::string problem;
      // The files of a hold (one let go for a while) stay as they are.
      const bool held_here = s.owner.load() != std::thread::id();
      if (held_here ? s.directory < 0 || s.file.empty()
                    : !use_directory(::getpid(), problem) || !use_file(problem)) {
        note_problem(problem);
        return lock_outcome::unusable;
      }
      // An open file of its own: a lock through the shared one would merge with this
      // process's holds.
      struct stat st {};
      probe = open_lock_file(s.directory, s.file, st, problem);
      if (probe < 0) {
        note_problem(problem);
        return lock_outcome::unusable;
      }
    }
    auto pause = std::chrono::milliseconds(1);
    lock_outcome outcome = lock_outcome::timed_out;
    for (;;) {
      if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
        ::flock(probe, LOCK_UN);
        outcome = lock_outcome::acquired;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        outcome = lock_outcome::unusable;
        break;
      }
      const auto now = steady::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    ::close(probe);
    return outcome;
  }

  int share_hold() override {
    lock_state& s = *state_;
    if (s.owner.load() != std::this_thread::get_id() || s.depth < 1) return -1;
    const std::lock_guard io(*s.io);
    if (s.machine_wide_released) return -1;
    const int holding = s.shared ? s.inherited : s.fd;
    // F_DUPFD leaves close-on-exec off: the copy is for a program about to be started.
    return holding >= 0 ? ::fcntl(holding, F_DUPFD, 3) : -1;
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

  void close_file() {
    lock_state& s = *state_;
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (s.inherited >= 0) ::close(s.inherited);
    s.inherited = -1;
  }

  // The lock directory, kept open while the path still leads to it and it is still safe; that
  // one stat() replaces opening, checking and closing it on every hold. Called with io held.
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
      close_file();
      if (s.directory >= 0) ::close(s.directory);
    }
    s.fd = -1;
    s.inherited = -1;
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

  // The lock file under the current namespace setting, open (a test sets the namespace at its
  // start, after the library made its locks: the file follows it, as the directory does), with
  // a descriptor passed on for it found once it is open. Called with io held.
  bool use_file(std::string& problem) {
    lock_state& s = *state_;
    if (std::string space = lock_namespace(); s.shared_file.empty() || space != s.space) {
      close_file();
      s.shared_file = lock_file_name(s.name, space);
      s.file.clear();
      s.space = std::move(space);
    }
    if (s.fd >= 0) return true;
    struct stat st {};
    s.fd = open_trusted_lock_file(s.directory, s.shared_file, s.file, st, problem);
    if (s.fd < 0) return false;
    s.fd_dev = st.st_dev;
    s.fd_ino = st.st_ino;
    if (s.marked) s.inherited = inherited_descriptor(st.st_dev, st.st_ino);
    return true;
  }

  // Called with the local lock held, so only one thread of this process takes it; io is taken
  // for each attempt, not across the pauses.
  lock_outcome take_machine_wide(steady::time_point deadline) {
    lock_state& s = *state_;
    const pid_t me = ::getpid();
    std::string problem;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      ino_t waited_for = 0;
      {
        const std::lock_guard io(*s.io);
        if (!use_directory(me, problem) || !use_file(problem)) break;
        // The holder passed this process its hold: the threads of this process share it.
        if (s.inherited >= 0 && marked_by_others(s.fd) && !marked_by_others(s.inherited)) {
          s.shared = true;
          return lock_outcome::acquired;
        }
        if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) {
          // The name must still lead to the file we locked: its owner (root, or this user)
          // may unlink or replace it, and then the next caller locks the new one. Take that one
          // instead. A file of this user's own gives way to one that root has laid down since.
          struct stat named {};
          if (::fstatat(s.directory, s.file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
              named.st_dev != s.fd_dev || named.st_ino != s.fd_ino ||
              (s.file != s.shared_file && root_file_at(s.directory, s.shared_file))) {
            ::flock(s.fd, LOCK_UN);
            close_file();
            continue;
          }
          if (s.marked && !set_mark(s.fd, F_RDLCK)) {
            ::flock(s.fd, LOCK_UN);
            problem = std::string("cannot mark the hold on the lock file: ") + std::strerror(errno);
            break;
          }
          return lock_outcome::acquired;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
          problem = std::string("cannot lock the lock file: ") + std::strerror(errno);
          break;
        }
        waited_for = s.fd_ino;
      }
      const auto now = steady::now();
      if (now >= deadline) {
        note_holder(flock_holder(waited_for));
        return lock_outcome::timed_out;
      }
      std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    note_problem(problem);
    return lock_outcome::unusable;
  }

  std::shared_ptr<lock_state> state_;
};

}  // namespace

std::string lock_file_path(std::string_view name) {
  return lock_directory() + "/" + lock_file_name(name, lock_namespace());
}

std::unique_ptr<named_mutex> open_named_mutex(std::string_view name, hold_marking marking) {
  return std::make_unique<flock_mutex>(state_of(name, marking));
}

}  // namespace zq5::platform

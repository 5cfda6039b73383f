// SPDX-License-Identifier: Apache-2.0
// Named machine-wide mutex: a robust, recursive, process-shared pthread mutex in a file of the
// shared-memory file system, open to every user.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "platform/linux/named_mutex_linux.h"
#include "platform/named_mutex.h"

namespace zq5::platform {
namespace {

constexpr std::uint32_t k_block_magic = 0x4d35515a;  // "ZQ5M"
// Changes whenever the block layout does, so that a stale object of another layout is refused.
constexpr std::uint32_t k_block_layout = (1u << 16) | sizeof(pthread_mutex_t);

using shared_block = shared_mutex_block;

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string shm_path(std::string_view file_name) {
  std::string path(k_shm_directory);
  path += '/';
  path += file_name;
  return path;
}

class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One mapping of a mutex object per process and name: robust-list bookkeeping in the C library
// works on addresses, so every handle of this process must use the same one.
class shared_mapping {
 public:
  explicit shared_mapping(shared_block* block) : block_(block) {}
  shared_mapping(const shared_mapping&) = delete;
  shared_mapping& operator=(const shared_mapping&) = delete;
  ~shared_mapping() {
    // A thread of this process still holds the mutex: keep the memory mapped, so that the
    // mutex is reported abandoned (not left locked for ever) when that thread ends.
    if (holds_.load() == 0) ::munmap(block_, sizeof(shared_block));
  }

  pthread_mutex_t* mutex() { return &block_->mutex; }
  std::atomic<long>& holds() { return holds_; }

 private:
  shared_block* block_;
  std::atomic<long> holds_{0};
};

shared_block* map_block(int fd) {
  void* memory = ::mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<shared_block*>(memory);
}

// Maps an existing, fully initialised object; nullptr when it is missing (errno ENOENT) or is
// not one of ours.
shared_block* open_existing(const std::string& path) {
  const fd_guard fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(shared_block))) {
    errno = EPROTO;
    return nullptr;
  }
  shared_block* block = map_block(fd.get());
  if (block == nullptr) return nullptr;
  if (block->magic != k_block_magic || block->layout != k_block_layout) {
    ::munmap(block, sizeof(shared_block));
    errno = EPROTO;
    return nullptr;
  }
  return block;
}

bool init_mutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                  ::pthread_mutex_init(mutex, &attr) == 0;
  ::pthread_mutexattr_destroy(&attr);
  return ok;
}

std::string temporary_name() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char name[96];
  std::snprintf(name, sizeof name, ".zq5-mtx-tmp-%ld-%u-%016llx", static_cast<long>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(random()));
  return name;
}

// Builds the object complete under a private name and links it into place, so that no process
// ever opens a half-initialised mutex. nullptr with errno EEXIST when another process won.
shared_block* create_new(const std::string& path) {
  std::string temp_path;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 8 && raw_fd < 0; ++attempt) {
    temp_path = shm_path(temporary_name());
    raw_fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (raw_fd < 0 && errno != EEXIST) return nullptr;
  }
  if (raw_fd < 0) return nullptr;
  const fd_guard fd(raw_fd);
  shared_block* block = nullptr;
  int error = 0;
  // The creation mode is filtered by the umask; every user must be able to use the mutex.
  if (::fchmod(fd.get(), 0666) != 0 ||
      ::ftruncate(fd.get(), static_cast<off_t>(sizeof(shared_block))) != 0 ||
      (block = map_block(fd.get())) == nullptr) {
    error = errno;
  } else if (!init_mutex(&block->mutex)) {
    error = EINVAL;
  } else {
    block->layout = k_block_layout;
    block->magic = k_block_magic;
    if (::link(temp_path.c_str(), path.c_str()) != 0) error = errno;
  }
  ::unlink(temp_path.c_str());
  if (error != 0) {
    if (block != nullptr) ::munmap(block, sizeof(shared_block));
    errno = error;
    return nullptr;
  }
  return block;
}

std::shared_ptr<shared_mapping> open_mapping(const std::string& file_name) {
  static std::mutex registry_lock;
  static std::map<std::string, std::weak_ptr<shared_mapping>> registry;

  const std::lock_guard<std::mutex> guard(registry_lock);
  auto found = registry.find(file_name);
  if (found != registry.end()) {
    if (auto mapping = found->second.lock()) return mapping;
  }
  const std::string path = shm_path(file_name);
  shared_block* block = nullptr;
  // Another process may create or (in principle) remove the object between our steps.
  for (int attempt = 0; attempt < 4 && block == nullptr; ++attempt) {
    block = open_existing(path);
    if (block != nullptr || errno != ENOENT) break;
    block = create_new(path);
    if (block == nullptr && errno != EEXIST) break;
  }
  if (block == nullptr) return nullptr;
  auto mapping = std::make_shared<shared_mapping>(block);
  registry[file_name] = mapping;
  return mapping;
}

class linux_named_mutex final : public named_mutex {
 public:
  explicit linux_named_mutex(std::shared_ptr<shared_mapping> mapping)
      : mapping_(std::move(mapping)) {}

  lock_outcome lock(std::optional<std::uint32_t> timeout_ms) override {
    pthread_mutex_t* mutex = mapping_->mutex();
    int rc = 0;
    if (!timeout_ms) {
      rc = ::pthread_mutex_lock(mutex);
    } else if (*timeout_ms == 0) {
      rc = ::pthread_mutex_trylock(mutex);
    } else {
      timespec deadline{};
      ::clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += static_cast<time_t>(*timeout_ms / 1000);
      deadline.tv_nsec += static_cast<long>(*timeout_ms % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (rc) {
      case 0:
        mapping_->holds().fetch_add(1);
        return lock_outcome::acquired;
      case EOWNERDEAD:
        // The owner died holding it; whatever it guarded is the new owner's to check.
        if (::pthread_mutex_consistent(mutex) != 0) {
          ::pthread_mutex_unlock(mutex);
          return lock_outcome::failed;
        }
        mapping_->holds().fetch_add(1);
        return lock_outcome::abandoned;
      case EBUSY:
      case ETIMEDOUT:
        return lock_outcome::timed_out;
      default:
        // ENOTRECOVERABLE (an owner-dead mutex released without repair), EAGAIN (too many
        // recursive holds), EINVAL.
        return lock_outcome::failed;
    }
  }

  bool unlock() override {
    if (::pthread_mutex_unlock(mapping_->mutex()) != 0) return false;
    mapping_->holds().fetch_sub(1);
    return true;
  }

 private:
  std::shared_ptr<shared_mapping> mapping_;
};

}  // namespace

std::string shm_object_name(std::string_view mutex_name) {
  constexpr std::size_t k_prefix_chars = 24;
  std::string name = "zq5-mtx-";
  for (std::size_t i = 0; i < mutex_name.size() && i < k_prefix_chars; ++i) {
    const unsigned char c = static_cast<unsigned char>(mutex_name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += '_';
    }
  }
  char hash[24];
  std::snprintf(hash, sizeof hash, "-%016llx",
                static_cast<unsigned long long>(fnv1a64(mutex_name)));
  name += hash;
  return name;
}

std::unique_ptr<named_mutex> open_named_mutex(std::string_view name) {
  auto mapping = open_mapping(shm_object_name(name));
  if (!mapping) return nullptr;
  return std::make_unique<linux_named_mutex>(std::move(mapping));
}

}  // namespace zq5::platform

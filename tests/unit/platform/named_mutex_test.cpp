// SPDX-License-Identifier: Apache-2.0
// The named mutex across processes (fork): exclusion, recursion, time-outs, dead owners.
#include "platform/named_mutex.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/named_mutex_linux.h"

namespace zq5::platform {
namespace {

std::string object_path(std::string_view mutex_name) {
  return std::string(k_shm_directory) + "/" + shm_object_name(mutex_name);
}

// Runs body in a child process; its result becomes the exit code.
template <class Body>
pid_t spawn(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int code(lock_outcome outcome) {
  return 10 + static_cast<int>(outcome);
}

// In a child: one attempt on the named mutex, released again when taken.
int try_in_child(const std::string& name, std::optional<std::uint32_t> timeout_ms) {
  return exit_code(spawn([&] {
    auto mutex = open_named_mutex(name);
    if (!mutex) return 1;
    const lock_outcome outcome = mutex->lock(timeout_ms);
    if (outcome == lock_outcome::acquired || outcome == lock_outcome::abandoned) mutex->unlock();
    return code(outcome);
  }));
}

void put(int fd, char c) {
  ASSERT_EQ(::write(fd, &c, 1), 1);
}

char get(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

class platform_named_mutex : public ::testing::Test {
 protected:
  std::string fresh_name(std::string_view tag) {
    static int counter = 0;
    std::string name = "Global\\zq5-test-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++counter) + "-" + std::string(tag);
    clean_up_later(name);
    return name;
  }
  void clean_up_later(const std::string& name) { names_.push_back(name); }
  void TearDown() override {
    for (const auto& name : names_) ::unlink(object_path(name).c_str());
  }

 private:
  std::vector<std::string> names_;
};

TEST_F(platform_named_mutex, second_process_waits_until_the_holder_releases) {
  const std::string name = fresh_name("order");
  auto mutex = open_named_mutex(name);
  ASSERT_TRUE(mutex);
  ASSERT_EQ(mutex->lock(std::nullopt), lock_outcome::acquired);

  int events[2];
  ASSERT_EQ(::pipe(events), 0);
  const pid_t child = spawn([&] {
    auto own = open_named_mutex(name);
    if (!own) return 1;
    put(events[1], 'R');
    if (own->lock(std::nullopt) != lock_outcome::acquired) return 2;
    put(events[1], 'C');
    return own->unlock() ? 0 : 3;
  });
  ASSERT_EQ(get(events[0]), 'R');
  // Give a broken lock every chance to let the child through before the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  put(events[1], 'P');
  EXPECT_TRUE(mutex->unlock());
  ::close(events[1]);
  EXPECT_EQ(exit_code(child), 0);
  std::string order;
  for (char c; (c = get(events[0])) != '\0';) order += c;
  ::close(events[0]);
  EXPECT_EQ(order, "PC");
}

TEST_F(platform_named_mutex, waits_with_a_limit_time_out_while_another_holds_it) {
  const std::string name = fresh_name("timed");
  auto mutex = open_named_mutex(name);
  ASSERT_TRUE(mutex);
  ASSERT_EQ(mutex->lock(std::uint32_t{0}), lock_outcome::acquired);

  EXPECT_EQ(try_in_child(name, 0), code(lock_outcome::timed_out));
  EXPECT_EQ(try_in_child(name, 50), code(lock_outcome::timed_out));

  // Recursive only for the owning thread: another thread of this process is kept out too, and
  // cannot release a hold it does not have.
  lock_outcome other = lock_outcome::failed;
  bool other_unlock = true;
  std::thread([&] {
    other = mutex->lock(20);
    other_unlock = mutex->unlock();
  }).join();
  EXPECT_EQ(other, lock_outcome::timed_out);
  EXPECT_FALSE(other_unlock);

  EXPECT_TRUE(mutex->unlock());
  EXPECT_EQ(try_in_child(name, 50), code(lock_outcome::acquired));
}

TEST_F(platform_named_mutex, is_recursive_for_the_owning_thread) {
  const std::string name = fresh_name("recursive");
  auto mutex = open_named_mutex(name);
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(mutex->unlock());  // no hold yet
  ASSERT_EQ(mutex->lock(std::nullopt), lock_outcome::acquired);
  ASSERT_EQ(mutex->lock(100), lock_outcome::acquired);
  // A second handle of the same name in this process shares the holds.
  auto again = open_named_mutex(name);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->lock(std::uint32_t{0}), lock_outcome::acquired);

  EXPECT_TRUE(again->unlock());
  EXPECT_TRUE(mutex->unlock());
  EXPECT_EQ(try_in_child(name, 0), code(lock_outcome::timed_out));
  EXPECT_TRUE(mutex->unlock());
  EXPECT_FALSE(mutex->unlock());
  EXPECT_EQ(try_in_child(name, 0), code(lock_outcome::acquired));
}

TEST_F(platform_named_mutex, owner_killed_while_holding_it_shows_as_abandoned_once) {
  const std::string name = fresh_name("abandoned");
  int events[2];
  ASSERT_EQ(::pipe(events), 0);
  const pid_t holder = spawn([&] {
    auto mutex = open_named_mutex(name);
    if (!mutex || mutex->lock(std::nullopt) != lock_outcome::acquired) return 1;
    mutex->lock(std::nullopt);  // two holds: death must release them all
    put(events[1], 'L');
    for (;;) ::pause();
  });
  ASSERT_EQ(get(events[0]), 'L');
  ::close(events[0]);
  ::close(events[1]);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  EXPECT_EQ(exit_code(holder), 128 + SIGKILL);

  auto mutex = open_named_mutex(name);
  ASSERT_TRUE(mutex);
  ASSERT_EQ(mutex->lock(1000), lock_outcome::abandoned);
  // The new owner holds it once, like after a normal lock.
  EXPECT_EQ(try_in_child(name, 0), code(lock_outcome::timed_out));
  EXPECT_TRUE(mutex->unlock());
  EXPECT_FALSE(mutex->unlock());

  EXPECT_EQ(mutex->lock(std::nullopt), lock_outcome::acquired);
  EXPECT_TRUE(mutex->unlock());
  EXPECT_EQ(try_in_child(name, 0), code(lock_outcome::acquired));
}

TEST_F(platform_named_mutex, names_are_independent_whatever_their_characters) {
  const std::string base = fresh_name("odd");
  std::string with_nul = base + "-nul";
  with_nul += '\0';
  with_nul += "tail";
  // Pairs that a file-name sanitizer would fold together must stay different mutexes.
  const std::vector<std::string> names = {
      base + "-q5,vid_5a51&,",
      base + "-a/b",
      base + "-a\\b",
      base + "-a_b",
      base + "-../../etc/passwd",
      base + "-nul",
      with_nul,
      base + "-\xe4\xbb\xa4\xe7\x89\x8c",
      base + std::string(10000, 'x'),
      base + std::string(10000, 'x') + "y",
  };
  for (const auto& name : names) clean_up_later(name);

  for (std::size_t held = 0; held < names.size(); ++held) {
    SCOPED_TRACE(held);
    EXPECT_LE(shm_object_name(names[held]).size(), 255u);
    EXPECT_EQ(shm_object_name(names[held]).find('/'), std::string::npos);
    auto mutex = open_named_mutex(names[held]);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->lock(std::nullopt), lock_outcome::acquired);
    for (std::size_t other = 0; other < names.size(); ++other) {
      const lock_outcome expected =
          other == held ? lock_outcome::timed_out : lock_outcome::acquired;
      EXPECT_EQ(try_in_child(names[other], 0), code(expected)) << "other " << other;
    }
    EXPECT_TRUE(mutex->unlock());
  }
  // The empty name is a name like any other.
  clean_up_later("");
  auto empty = open_named_mutex("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->lock(std::uint32_t{0}), lock_outcome::acquired);
  EXPECT_TRUE(empty->unlock());
}

TEST_F(platform_named_mutex, processes_creating_one_name_at_once_share_one_mutex) {
  const std::string name = fresh_name("race");
  constexpr int k_children = 6;
  constexpr int k_rounds = 500;
  auto* counter = static_cast<volatile long*>(
      ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < k_children; ++i) {
    children.push_back(spawn([&] {
      ::close(start[1]);
      get(start[0]);  // all children open the not yet existing name together
      auto mutex = open_named_mutex(name);
      if (!mutex) return 1;
      for (int round = 0; round < k_rounds; ++round) {
        if (mutex->lock(std::nullopt) != lock_outcome::acquired) return 2;
        const long seen = *counter;
        ::sched_yield();
        *counter = seen + 1;
        if (!mutex->unlock()) return 3;
      }
      return 0;
    }));
  }
  ::close(start[0]);
  for (int i = 0; i < k_children; ++i) put(start[1], 'G');
  ::close(start[1]);
  for (const pid_t child : children) EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(*counter, k_children * k_rounds);
  ::munmap(const_cast<long*>(counter), sizeof(long));
}

TEST_F(platform_named_mutex, object_is_open_to_every_user_and_leaves_no_temporary_files) {
  const std::string name = fresh_name("mode");
  const mode_t previous = ::umask(077);
  auto mutex = open_named_mutex(name);
  ::umask(previous);
  ASSERT_TRUE(mutex);
  struct stat st {};
  ASSERT_EQ(::stat(object_path(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  const std::string own_prefix = ".zq5-mtx-tmp-" + std::to_string(::getpid()) + "-";
  DIR* dir = ::opendir(std::string(k_shm_directory).c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    EXPECT_FALSE(std::string_view(entry->d_name).starts_with(own_prefix)) << entry->d_name;
  }
  ::closedir(dir);
}

TEST_F(platform_named_mutex, unrecoverable_mutex_fails_instead_of_hanging) {
  const std::string name = fresh_name("unrecoverable");
  auto mutex = open_named_mutex(name);
  ASSERT_TRUE(mutex);
  // Another program on the same object: its owner dies, and the next owner releases it without
  // repairing it, which leaves the mutex unusable for good.
  const int fd = ::open(object_path(name).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* memory =
      ::mmap(nullptr, sizeof(shared_mutex_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(memory, MAP_FAILED);
  pthread_mutex_t* raw = &static_cast<shared_mutex_block*>(memory)->mutex;
  EXPECT_EQ(exit_code(spawn([&] { return ::pthread_mutex_lock(raw); })), 0);
  EXPECT_EQ(exit_code(spawn([&] {
              if (::pthread_mutex_lock(raw) != EOWNERDEAD) return 1;
              return ::pthread_mutex_unlock(raw);
            })),
            0);
  ::munmap(memory, sizeof(shared_mutex_block));

  EXPECT_EQ(mutex->lock(std::nullopt), lock_outcome::failed);
  EXPECT_EQ(mutex->lock(50), lock_outcome::failed);
  EXPECT_FALSE(mutex->unlock());
}

TEST_F(platform_named_mutex, refuses_an_object_that_is_not_a_mutex) {
  struct case_t {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"too short", "ZQ5M"},
      {"garbage of mutex size", std::string(256, '\x5a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fresh_name("foreign");
    const int fd = ::open(object_path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()),
              static_cast<ssize_t>(c.content.size()));
    ::close(fd);
    EXPECT_EQ(open_named_mutex(name), nullptr);
  }
}

}  // namespace
}  // namespace zq5::platform

// SPDX-License-Identifier: Apache-2.0
// zq5 lock: holds a token (SKF_LockDev) while a command runs, so that a script's calls to the
// token come in no other program's way and no other program's in theirs. The command inherits
// the hold itself: a descriptor of the open lock file, named in ZQ5_HELD_TOKEN, through which
// the library lets the zq5 commands it runs use the token without waiting for their own
// parent. The exit status is the command's.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "output.h"
#include "token_hold.h"
#include "token_select.h"
#include "token_status.h"

extern char** environ;

namespace zq5::cli {

namespace {

// A command that could not be started, as shells report it.
constexpr int exit_not_started = 127;

struct lock_request {
  std::vector<std::string> command;
  std::uint32_t wait_ms = k_hold_wait_ms;
};

// The descriptor through which the command shares the hold; this process holds the token
// through its own, so the copy goes when the command has ended.
class shared_hold {
 public:
  explicit shared_hold(int descriptor) : descriptor_(descriptor) {}
  ~shared_hold() { ::close(descriptor_); }
  shared_hold(const shared_hold&) = delete;
  shared_hold& operator=(const shared_hold&) = delete;

 private:
  int descriptor_;
};

// The command's exit status, or 128 and the signal that ended it; exit_not_started when it
// could not be run.
int run_child(const global_options& options, std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Interrupts from the terminal go to the command; this process waits for it to end and then
  // releases the token (or the kernel does, should this process be killed).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  struct sigaction old_quit {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  int status = 0;
  if (spawned == 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  if (spawned != 0) {
    return fail(options, exit_not_started, status_usage,
                fmt::format("cannot run {}: {}", command[0], std::strerror(spawned)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return exit_failed;
}

int run_lock(const global_options& options, lock_request& request) {
  if (request.command.empty()) {
    return fail(options, exit_usage, status_usage, "give the command to run after --");
  }
  if (!require_library(options)) return exit_failed;
  const token_connection c(options, token_access::changes);
  if (c.handle() == nullptr) return c.exit();
  const token_hold hold(options, c.handle(), c.serial(), request.wait_ms);
  if (!hold.held()) return hold.exit();
  detail(options, fmt::format("holding {} while {} runs", c.serial(), request.command[0]));
  ULONG descriptor = 0;
  if (const ULONG status = skf().ShareDevLock(c.handle(), &descriptor); status != SAR_OK) {
    return report_failure(options, "passing the hold of " + c.serial() + " on", status);
  }
  const shared_hold passed(static_cast<int>(descriptor));
  // Holds passed on to this program already (an outer zq5 lock) go on to the command as well.
  std::string held = std::to_string(descriptor);
  if (const char* outer = std::getenv(k_held_token_variable); outer != nullptr && *outer != 0) {
    held = std::string(outer) + "," + held;
  }
  if (::setenv(k_held_token_variable, held.c_str(), 1) != 0) {
    return fail(options, exit_failed, "ZQ5_NO_MEMORY", "cannot pass the hold on");
  }
  return run_child(options, request.command);
}

}  // namespace

void add_lock_command(CLI::App& app, command_table& table, const global_options& options) {
  auto request = std::make_shared<lock_request>();
  auto* lock = app.add_subcommand(
      "lock",
      "Hold a token while a command runs: no other program uses it meanwhile (zq5 -d SERIAL "
      "lock -- COMMAND...)");
  lock->add_option("--wait", request->wait_ms,
                   "How long to wait for another program that holds the token (default 30000)")
      ->type_name("MS");
  lock->add_option("command", request->command, "The command and its arguments, after --")
      ->type_name("COMMAND...");
  table.add(lock, [&options, request] { return run_lock(options, *request); });
}

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
#include "token_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "bench_main.h"
#include "platform/cdrom_discovery.h"

namespace zq5::bench {

// Launches the token binary as a child process and hands callers its socket and directory. The
// child's standard output is a pipe, and start() blocks on its first line, so a true result means
// the token has announced itself. On false a child or an owned directory may still exist, and
// stop(), which the destructor also runs, clears both. start_for_library() then sets the
// environment, which has to happen before open_raw_channel() lists the interfaces.
bool token_process::start(const std::string& serial, const std::vector<std::string>& options,
                          const std::string& dir) {
  stop();
  if (dir.empty()) {
    char pattern[] = "/tmp/zq5-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir_ = pattern;
    owns_dir_ = true;
  } else {
    dir_ = dir;
    owns_dir_ = false;
  }
  std::vector<std::string> words = {ZQ5_VTOKEN_BINARY, "--memory", "--dir", dir_,
                                    "--serial",        serial};
  words.insert(words.end(), options.begin(), options.end());
  // The pointers refer into the strings of words, so words must not change between here and execv,
  // which needs the closing null.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(ZQ5_VTOKEN_BINARY, argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The pipe closes with
    // the child, so the parent reads end of file and start() returns false.
    _exit(127);
  }
  // While the parent held this write end, a child that died early would never produce end of file
  // and fgets would block.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return false;
  }
  // "ready <socket>" once it listens.
  FILE* stream = fdopen(out[0], "r");
  char line[512] = {};
  const bool ready = stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr &&
                     std::string_view(line).starts_with("ready ");
  if (stream != nullptr) std::fclose(stream);
  if (!ready) return false;
  // Six is the length of "ready ", so "ready /tmp/s\n" gives "/tmp/s" once the line ending is
  // stripped.
  socket_ = std::string(line + 6);
  while (!socket_.empty() && (socket_.back() == '\n' || socket_.back() == '\r')) socket_.pop_back();
  return true;
}

void token_process::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and ensures it has ended before its directory is removed.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (owns_dir_ && !dir_.empty()) {
    std::error_code ignored;
    // The error_code overload reports a filesystem failure without throwing, which matters because
    // the destructor comes through here.
    std::filesystem::remove_all(dir_, ignored);
  }
  owns_dir_ = false;
}

bool start_for_library(token_process& token, const std::string& serial,
                       const std::vector<std::string>& options) {
  if (!token.start(serial, options)) {
    std::fprintf(stderr, "zq5-vtoken did not become ready\n");
    token.stop();
    return false;
  }
  // Read by the library at discovery time.
  if (setenv("ZQ5_VTOKEN_DIR", token.dir().c_str(), 1) != 0 ||
      setenv("ZQ5_REAL_DEVICES", "0", 1) != 0) {
    std::fprintf(stderr, "cannot set the environment\n");
    token.stop();
    return false;
  }
  return true;
}

std::unique_ptr<platform::scsi_channel> open_raw_channel(const std::string& socket,
                                                         const char** failure) {
  std::string path;
  for (const auto& item : platform::list_cdrom_interfaces()) {
    if (item.locator == "vtoken:" + socket) {
      path = platform::make_device_path(item.interface_text, item.locator);
    }
  }
  if (path.empty()) {
    *failure = "the virtual token is not among the CD-ROM interfaces";
    return nullptr;
  }
  int error = 0;
  auto channel = platform::open_scsi_channel(path, &error);
  if (!channel) *failure = "cannot open the token's channel";
  return channel;
}

}  // namespace zq5::bench

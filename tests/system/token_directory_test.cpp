// SPDX-License-Identifier: Apache-2.0
// The default virtual token directory when another user got to its name in /tmp first: the
// token goes to the fallback under the user's home, names the owner of the plant, and the
// library lists the token there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "forked_child.h"
#include "platform/settings.h"
#include "vtoken_process.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

constexpr uid_t k_other_uid = 65534;  // nobody

std::string listed_serials() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return "(failed)";
  std::string list(size, '\0');
  if (size > 0 && SKF_EnumDev(TRUE, list.data(), &size) != SAR_OK) return "(failed)";
  for (char& c : list)
    if (c == '\0') c = ' ';
  return list;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// One line per fact, "name=value"; "skip=why" when the namespace could not be made.
void report(int fd, const std::string& name, const std::string& value) {
  std::string line = name + "=" + value;
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  static_cast<void>(::write(fd, line.data(), line.size()));
}

// In a mount namespace of its own, with a fresh /tmp in which "another user" has made the
// per-user token directory: a token started with the default directory, and the library asked
// where it lists tokens and what it finds there, before and after the plant is removed.
// The top directory of /tmp that holds `path` ("" when it is not under /tmp).
std::string tmp_top(const std::string& path) {
  const std::string prefix = "/tmp/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  return path.substr(0, path.find('/', prefix.size()));
}

void run_planted(int out) {
  if (::unshare(CLONE_NEWNS) != 0) return report(out, "skip", std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return report(out, "skip", std::string("no private mounts: ") + std::strerror(errno));
  // A build tree under /tmp stays reachable through the fresh /tmp: its top directory is bound
  // back in from the old /tmp.
  const std::string build_top = tmp_top(ZQ5_VTOKEN_BINARY);
  const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=1777") != 0)
    return report(out, "skip", std::string("cannot mount a private /tmp: ") + std::strerror(errno));
  if (!build_top.empty()) {
    const std::string old_path = "/proc/self/fd/" + std::to_string(old_tmp) + build_top.substr(4);
    if (::mkdir(build_top.c_str(), 0755) != 0 ||
        ::mount(old_path.c_str(), build_top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return report(out, "skip",
                    std::string("cannot keep the build tree: ") + std::strerror(errno));
  }
  ::close(old_tmp);
  const std::string plant = "/tmp/zq5-vtoken-" + std::to_string(::geteuid());
  if (::mkdir(plant.c_str(), 0700) != 0 || ::chown(plant.c_str(), k_other_uid, k_other_uid) != 0 ||
      ::mkdir("/tmp/home", 0700) != 0)
    return report(out, "skip", std::string("cannot plant: ") + std::strerror(errno));
  ::setenv("HOME", "/tmp/home", 1);
  ::setenv("ZQ5_REAL_DEVICES", "0", 1);
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "ZQ5_VTOKEN_DIR"}) ::unsetenv(name);
  // The token inherits standard error: it shows why it went elsewhere.
  const int err = ::memfd_create("token-stderr", MFD_CLOEXEC);
  if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) return report(out, "skip", "no memfd");

  vtoken_process token("", "Q5PLANTED");
  report(out, "ready", token.ready() ? "yes" : "no");
  report(out, "library_dir", platform::vtoken_directory());
  report(out, "listed", listed_serials());
  struct stat st {};
  const std::string home_dir = "/tmp/home/.cache/zq5-vtoken";
  report(out, "home_dir_mode",
         ::lstat(home_dir.c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777) : "missing");
  report(out, "plant_owner",
         ::lstat(plant.c_str(), &st) == 0 ? std::to_string(st.st_uid) : "missing");
  // The plant goes away: the token stays where it is, and the library still finds it.
  ::rmdir(plant.c_str());
  report(out, "library_dir_after", platform::vtoken_directory());
  report(out, "listed_after", listed_serials());
  token.stop();
  report(out, "stderr", read_all(err));
}

TEST(system_token_directory, a_planted_per_user_directory_sends_token_and_library_home) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /tmp and another user's plant need root";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  forked_child child([&] {
    ::close(pipe_fds[0]);
    run_planted(pipe_fds[1]);
    _exit(0);
  });
  ::close(pipe_fds[1]);
  line_reader lines(pipe_fds[0]);
  std::map<std::string, std::string> facts;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines.next(line, deadline)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(child.wait(), 0);
  if (facts.count("skip") != 0) GTEST_SKIP() << facts["skip"];

  EXPECT_EQ(facts["ready"], "yes") << facts["stderr"];
  const std::string home_dir = "/tmp/home/.cache/zq5-vtoken";
  EXPECT_EQ(facts["library_dir"], home_dir);
  EXPECT_EQ(facts["listed"], "Q5PLANTED  ");
  EXPECT_EQ(facts["home_dir_mode"], std::to_string(0700));
  EXPECT_EQ(facts["plant_owner"], std::to_string(k_other_uid));
  EXPECT_NE(facts["stderr"].find("is owned by uid 65534 (nobody)"), std::string::npos)
      << facts["stderr"];
  EXPECT_NE(facts["stderr"].find("using " + home_dir), std::string::npos) << facts["stderr"];
  EXPECT_EQ(facts["library_dir_after"], home_dir);
  EXPECT_EQ(facts["listed_after"], "Q5PLANTED  ");
}

}  // namespace
}  // namespace zq5::test

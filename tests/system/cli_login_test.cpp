// SPDX-License-Identifier: Apache-2.0
// A PIN verified by a zq5 command is the application's state on the token: the command ends it
// when it exits, whether it succeeded, failed after the login or was ended by a signal, and
// `zq5 pin logout` ends one that another program made. Each check is a fresh process reading a
// file that needs a verified PIN, with no PIN of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "forked_child.h"
#include "zelvar_q5/zelvar_q5.h"

namespace zq5::test {
namespace {

constexpr const char* k_refused = "\"status\":\"SAR_USER_NOT_LOGGED_IN\"";

// zq5 ARGS in a child process with the user PIN in its environment, standard input from `in`
// and standard output to `out` (-1: /dev/null), the ending signals at their defaults.
std::unique_ptr<forked_child> start_zq5(const std::vector<std::string>& args, int in, int out) {
  return std::make_unique<forked_child>([&] {
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, STDIN_FILENO);
    ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::setenv("ZQ5_PIN", "user-pin", 1);
    std::vector<char*> argv{const_cast<char*>(ZQ5_CLI_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  });
}

class system_cli_login : public cli_fixture {
 protected:
  void SetUp() override {
    cli_fixture::SetUp();
    DEVHANDLE scratch[32];
    EXF_GetDeviceCount(scratch);  // drops every handle earlier tests of this process left
  }

  // The application APP with the file "notes", which the user or the administrator may read.
  void make_protected_file() {
    make_app();
    const auto created =
        zq5("file create APP notes --size 16 --read either --write either --login user");
    ASSERT_EQ(created.exit_code, 0) << created.out;
    const auto written = sh("printf hello | " + zq5_line("file write APP notes --login user"));
    ASSERT_EQ(written.exit_code, 0) << written.out;
  }
  // Ends whatever login is in effect on APP of `serial`, through the library in this process,
  // so that each case starts logged out.
  static void log_out(const std::string& serial) {
    std::string device_name = serial;
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(device_name.data(), &device), static_cast<ULONG>(SAR_OK));
    char name[] = "APP";
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(device, name, &app), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_ClearSecureState(app), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_CloseApplication(app), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_DisConnectDev(device), static_cast<ULONG>(SAR_OK));
  }
  std::string zq5_line(const std::string& args) const {
    return "ZQ5_PIN=user-pin " ZQ5_CLI_BINARY " " + args;
  }
  std::string read_without_pin() const {
    return sh("env -u ZQ5_PIN " ZQ5_CLI_BINARY " --json file read APP notes").out;
  }
  // Waits until a fresh process reads the file with no PIN: another process's login is in
  // effect. False when none came within a minute.
  bool wait_for_login() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (sh("env -u ZQ5_PIN " ZQ5_CLI_BINARY " file read APP notes").exit_code == 0) return true;
      ::usleep(20000);
    }
    return false;
  }
};

TEST_F(system_cli_login, a_login_ends_when_its_command_does) {
  vtoken_process token(dir, "Q5LOGIN-1");
  ASSERT_TRUE(token.ready());
  ASSERT_NO_FATAL_FAILURE(make_protected_file());
  {
    std::ofstream big(file("big"), std::ios::binary);
    big << std::string(64, 'x');  // more than the file holds: refused by the token
  }
  struct login_case {
    const char* what;
    std::string line;
    int exit_code;
    const char* output;  // shows that the command got past its login
  };
  const login_case cases[] = {
      {"file read", zq5_line("file read APP notes --login user"), 0, "hello"},
      {"file read as administrator",
       "ZQ5_PIN=admin-pin " ZQ5_CLI_BINARY " file read APP notes --login admin", 0, "hello"},
      {"file read of a missing file", zq5_line("file read APP missing --login user"), 1,
       "SAR_FILE_NOT_EXIST"},
      {"file write too large", zq5_line("file write APP notes --login user -i " + file("big")), 1,
       "SAR_NO_ROOM"},
      {"pin verify", zq5_line("pin verify APP"), 0, "verified"},
      {"pin verify --admin", "ZQ5_PIN=admin-pin " ZQ5_CLI_BINARY " pin verify APP --admin", 0,
       "verified"},
      {"pin change", "ZQ5_NEW_PIN=user-pin " + zq5_line("pin change APP"), 0, "changed"},
      {"container create", zq5_line("container create APP C1"), 0, "created"},
      {"container create of an existing one", zq5_line("container create APP C1"), 1, "SAR_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(log_out("Q5LOGIN-1"));
    ASSERT_NE(read_without_pin().find(k_refused), std::string::npos);
    const auto ran = sh(c.line);
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.out;
    EXPECT_NE(ran.out.find(c.output), std::string::npos) << ran.out;
    const std::string after = read_without_pin();
    EXPECT_NE(after.find(k_refused), std::string::npos) << after;
  }
}

TEST_F(system_cli_login, a_signal_after_the_login_ends_it_with_the_process) {
  vtoken_process token(dir, "Q5LOGIN-2");
  ASSERT_TRUE(token.ready());
  ASSERT_NO_FATAL_FAILURE(make_protected_file());
  ASSERT_EQ(zq5("container create APP SIGNER").exit_code, 0);
  ASSERT_EQ(zq5("key generate APP SIGNER").exit_code, 0);
  // key sign logs in, then reads the message from stdin: a pipe this test keeps open.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ASSERT_NO_FATAL_FAILURE(log_out("Q5LOGIN-2"));
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    auto child = start_zq5({"key", "sign", "APP", "SIGNER"}, in[0], -1);
    ::close(in[0]);
    ASSERT_TRUE(child->started());
    const bool logged_in = wait_for_login();
    if (logged_in) ::kill(child->pid(), signal);
    const int status = child->wait();
    ::close(in[1]);
    ASSERT_TRUE(logged_in);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << status;
    const std::string after = read_without_pin();
    EXPECT_NE(after.find(k_refused), std::string::npos) << after;
  }
  // Output into a pipe nobody reads: the write fails, the login ends, then SIGPIPE ends the
  // process as it would have.
  ASSERT_NO_FATAL_FAILURE(log_out("Q5LOGIN-2"));
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  auto child = start_zq5({"file", "read", "APP", "notes", "--login", "user"}, -1, out[1]);
  ::close(out[1]);
  const int status = child->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  const std::string after = read_without_pin();
  EXPECT_NE(after.find(k_refused), std::string::npos) << after;
}

TEST_F(system_cli_login, pin_logout_ends_the_login_of_another_program) {
  vtoken_process token(dir, "Q5LOGIN-3");
  ASSERT_TRUE(token.ready());
  ASSERT_NO_FATAL_FAILURE(make_protected_file());
  char serial[] = "Q5LOGIN-3";
  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev(serial, &device), static_cast<ULONG>(SAR_OK));
  char name[] = "APP";
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(device, name, &app), static_cast<ULONG>(SAR_OK));
  char pin[] = "user-pin";
  ULONG tries = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, pin, &tries), static_cast<ULONG>(SAR_OK));
  char notes[] = "notes";
  BYTE data[16] = {};
  ULONG length = sizeof data;
  ASSERT_EQ(SKF_ReadFile(app, notes, 0, sizeof data, data, &length), static_cast<ULONG>(SAR_OK));

  const auto logout = zq5("--json pin logout APP");
  EXPECT_EQ(logout.exit_code, 0) << logout.out;
  EXPECT_NE(logout.out.find("\"ok\":true"), std::string::npos) << logout.out;
  length = sizeof data;
  EXPECT_EQ(SKF_ReadFile(app, notes, 0, sizeof data, data, &length),
            static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
  EXPECT_NE(zq5("pin logout NOSUCH").exit_code, 0);
  // The man page is made from --help-all.
  EXPECT_NE(zq5("--help-all").out.find("zq5 pin logout APPLICATION"), std::string::npos);
  EXPECT_EQ(SKF_CloseApplication(app), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(SKF_DisConnectDev(device), static_cast<ULONG>(SAR_OK));
}

}  // namespace
}  // namespace zq5::test

// SPDX-License-Identifier: Apache-2.0
// What the zq5 command tests share: a fresh token directory with a work folder for the files the
// tool and OpenSSL's command line hand each other, the tool run with the settings its test gives
// it, and an application to work in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "child_output.h"
#include "vtoken_process.h"

namespace zq5::test {

class cli_fixture : public ::testing::Test {
 protected:
  // `environment` comes before the tool on its command line: the user PIN unless a test needs
  // other settings.
  explicit cli_fixture(std::string environment = "ZQ5_PIN=user-pin")
      : environment_(std::move(environment)) {}

  void SetUp() override {
    dir = fresh_token_dir();
    work = dir + "/work";
    std::filesystem::create_directories(work);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  shell_result zq5(const std::string& args) const {
    return run_shell_combined(environment_ + " " ZQ5_CLI_BINARY " " + args);
  }
  static shell_result sh(const std::string& command) { return run_shell_combined(command); }
  std::string file(const std::string& name) const { return work + "/" + name; }

  // The application APP, with the admin and user PINs the tests use.
  void make_app() {
    const auto created = run_shell_combined(
        "ZQ5_ADMIN_PIN=admin-pin ZQ5_USER_PIN=user-pin " ZQ5_CLI_BINARY " app create APP");
    ASSERT_EQ(created.exit_code, 0) << created.out;
  }

  std::string dir;
  std::string work;

 private:
  std::string environment_;
};

}  // namespace zq5::test

// SPDX-License-Identifier: Apache-2.0
#include "fat_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zq5::securedisk::testing {

// Runs host commands, finds installed tools, and moves whole files between the host and memory for
// the FAT tests. Commands go through the shell with settings in front and a redirection behind, so
// pass one simple command: in "a; b" the settings would reach only a.
command_result run_command(const std::string& command) {
  command_result result;
  const std::string full =
      "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 LC_ALL=C.UTF-8 " + command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t n;
  // Read to the end before pclose, or a command with much output could be cut off.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    result.output.append(chunk.data(), n);
  }
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit code and reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool have_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/sbin/", "/bin/"}) {
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

temp_dir::temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "zq5-fat-XXXXXX").string();
  // mkdtemp replaces the X characters in place; on failure path_ stays empty and the destructor
  // removes nothing.
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
}

temp_dir::~temp_dir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_host_file(const std::string& path) {
  // Opening at the end lets tellg give the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_host_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace zq5::securedisk::testing

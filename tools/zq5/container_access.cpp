// SPDX-License-Identifier: Apache-2.0
#include "container_access.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "host_output.h"
#include "output.h"
#include "skf_library.h"
#include "token_status.h"

namespace zq5::cli {

container_session::container_session(const global_options& options, container_request& r,
                                     token_access access)
    // Containers and certificates belong to the user: every change needs the user PIN.
    : app_session(options, r.application, access,
                  access == token_access::changes ? std::optional<ULONG>(USER_TYPE) : std::nullopt,
                  r.pin) {}

open_container::open_container(const global_options& options, const container_session& session,
                               const container_request& r) {
  std::string name = r.container;
  const ULONG status = skf().OpenContainer(session.app(), name.data(), &handle_);
  if (status != SAR_OK) {
    handle_ = nullptr;
    exit_ = report_failure(options,
                           fmt::format("opening the container \"{}\" of \"{}\" on {}", r.container,
                                       r.application, session.serial()),
                           status);
  }
}

open_container::~open_container() {
  if (handle_ != nullptr) static_cast<void>(skf().CloseContainer(handle_));
}

CLI::App* container_command(CLI::App& group, const char* name, const char* help,
                            container_request& r, bool with_container) {
  auto* command = group.add_subcommand(name, help);
  command->add_option("application", r.application, "Application name")->required();
  if (with_container) {
    command->add_option("container", r.container, "Container name (1 to 39 characters)")
        ->required();
  }
  add_secret_options(*command, k_pin, r.pin);
  return command;
}

bool read_input(const global_options& options, const std::string& path, std::size_t limit,
                std::vector<std::uint8_t>& data, int& exit) {
  const bool from_stdin = path.empty() || path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    exit = fail(options, exit_io, status_io,
                fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    return false;
  }
  std::uint8_t chunk[8192];
  bool failed = false;
  data.clear();
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > limit) break;
  }
  if (!from_stdin) ::close(fd);
  if (failed) {
    exit = fail(options, exit_io, status_io,
                "cannot read " + (from_stdin ? std::string("the input") : path));
    return false;
  }
  if (data.size() > limit) {
    exit = fail(options, exit_usage, status_usage,
                fmt::format("{} is longer than {} bytes", from_stdin ? "the input" : path, limit));
    return false;
  }
  return true;
}

bool write_output(const global_options& options, const std::string& path,
                  const std::vector<std::uint8_t>& data, int& exit) {
  // Owner-only, complete or not at all.
  host_output out(options, host_output::access::owner_only);
  exit = out.begin(path);
  if (exit != exit_ok) return false;
  if (!out.write(data.data(), data.size())) {
    exit = host_error(options, out.to_stdout() ? std::string("the output") : path);
    return false;
  }
  exit = out.commit(path);
  return exit == exit_ok;
}

}  // namespace zq5::cli

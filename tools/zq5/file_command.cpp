// SPDX-License-Identifier: Apache-2.0
// zq5 file: files of an application. create, list, info, read (to a file or stdout), write (from
// a file or stdin), delete. --login user|admin verifies that PIN first, in the same session, for
// files whose rights ask for it; the login ends with the command.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_access.h"
#include "cli.h"
#include "host_output.h"
#include "output.h"
#include "token_select.h"
#include "token_status.h"
#include "token_text.h"

namespace zq5::cli {

namespace {

// Files hold at most 65535 bytes.
constexpr std::size_t k_max_file = 0xFFFF;

// Each subcommand gets its own instance, and fields a command has no option for keep their
// defaults. The run functions take it by non-const reference because the token calls want a
// mutable char pointer, which r.name.data() then supplies.
struct file_request {
  std::string application;
  std::string name;
  std::string login;  // "", "user" or "admin"
  secret_sources pin;
  unsigned size = 0;
  std::string read_rights = "user";
  std::string write_rights = "user";
  std::string path;  // -o / -i; "-" or empty: stdout / stdin
};

// The token, the application and the PIN of --login, for one file command.
class file_session : public app_session {
 public:
  file_session(const global_options& options, file_request& r, token_access access)
      : app_session(options, r.application, access, login_type(r), r.pin) {}

 private:
  // No --login means no PIN type at all. Otherwise everything but "admin" maps to USER_TYPE, which
  // relies on the IsMember check in file_command having rejected other words during parsing.
  static std::optional<ULONG> login_type(const file_request& r) {
    if (r.login.empty()) return std::nullopt;
    return r.login == "admin" ? ADMIN_TYPE : USER_TYPE;
  }
};

// Builds the subject of a failure report, such as: creating the file "a" of "b" on, followed by
// the token's serial. The verb is therefore passed in its -ing form.
std::string what(const file_session& s, const file_request& r, const std::string& verb) {
  return fmt::format("{} the file \"{}\" of \"{}\" on {}", verb, r.name, r.application, s.serial());
}

// Rights and size are checked before the library or the token is touched, so a mistyped option
// costs no token session and no PIN entry.
int run_create(const global_options& options, file_request& r) {
  const std::optional<ULONG> read = parse_rights(r.read_rights);
  const std::optional<ULONG> write = parse_rights(r.write_rights);
  // parse_rights returns an empty optional for a word it does not know. Both values are tested
  // here because they are dereferenced without a further check in the CreateFile call.
  if (!read || !write) {
    return fail(options, exit_usage, status_usage,
                "rights are nobody, admin, user, either or anyone");
  }
  // The limit is inclusive: 65535 is accepted and 65536 is refused.
  if (r.size > k_max_file) {
    return fail(options, exit_usage, status_usage, "a file holds at most 65535 bytes");
  }
  if (!require_library(options)) return exit_failed;
  const file_session s(options, r, token_access::changes);
  if (!s.ok()) return s.exit();
  const ULONG status = skf().CreateFile(s.app(), r.name.data(), r.size, *read, *write);
  if (status != SAR_OK) return report_failure(options, what(s, r, "creating"), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("file", r.name).num("size", r.size));
  } else {
    success_line(options, fmt::format("file \"{}\" of {} bytes created in \"{}\"", r.name, r.size,
                                      r.application));
  }
  return exit_ok;
}

// Needs no file name. The names come from the token as one block of characters, which split_names
// cuts up for either output form.
int run_list(const global_options& options, file_request& r) {
  if (!require_library(options)) return exit_failed;
  const file_session s(options, r, token_access::reads);
  if (!s.ok()) return s.exit();
  ULONG size = 0;
  // The first call passes a null buffer to learn how many bytes the list needs; the second fills a
  // buffer of that size. An application without files may report 0, and then the second call is
  // skipped and the list stays empty.
  ULONG status = skf().EnumFiles(s.app(), nullptr, &size);
  std::vector<char> list(size);
  if (status == SAR_OK && size != 0) status = skf().EnumFiles(s.app(), list.data(), &size);
  if (status != SAR_OK) {
    return report_failure(options, "listing the files of \"" + r.application + "\"", status);
  }
  // The second call may change size, so it is capped at what was allocated and split_names never
  // looks past the buffer.
  const auto names = split_names(list.data(), std::min<std::size_t>(size, list.size()));
  if (options.json) {
    json_array array;
    for (const auto& n : names) array.str(n);
    emit(
        result_object(true, "SAR_OK").str("application", r.application).raw("files", array.text()));
  } else {
    // Names come from the token, so they pass through terminal_text before reaching a terminal;
    // the JSON branch hands them to the array as they are.
    for (const auto& n : names) fmt::print("{}\n", terminal_text(n));
  }
  return exit_ok;
}

int run_info(const global_options& options, file_request& r) {
  if (!require_library(options)) return exit_failed;
  const file_session s(options, r, token_access::reads);
  if (!s.ok()) return s.exit();
  FILEATTRIBUTE info{};
  const ULONG status = skf().GetFileInfo(s.app(), r.name.data(), &info);
  if (status != SAR_OK) return report_failure(options, what(s, r, "describing"), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK")
             .str("file", r.name)
             .num("size", info.FileSize)
             .str("read", rights_name(info.ReadRights))
             .str("write", rights_name(info.WriteRights)));
  } else {
    // ULONG{...} makes a temporary copy, because fmt takes its arguments by reference and would
    // otherwise bind directly to the structure's field.
    fmt::print("file: {}\nsize: {} bytes\nread: {}\nwrite: {}\n", terminal_text(r.name),
               ULONG{info.FileSize}, rights_name(info.ReadRights), rights_name(info.WriteRights));
  }
  return exit_ok;
}

// Asks for the file's size first, then reads that many bytes from offset 0 in one call. The
// destination is begun after the token has delivered everything, so a failed token read never gets
// as far as opening the output.
int run_read(const global_options& options, file_request& r) {
  if (!require_library(options)) return exit_failed;
  const file_session s(options, r, token_access::reads);
  if (!s.ok()) return s.exit();
  FILEATTRIBUTE info{};
  ULONG status = skf().GetFileInfo(s.app(), r.name.data(), &info);
  if (status != SAR_OK) return report_failure(options, what(s, r, "reading"), status);
  // Caps the allocation at the file limit whatever size the token reports: 100 stays 100, while
  // 70000 would become 65535.
  const ULONG wanted = std::min<ULONG>(info.FileSize, k_max_file);
  std::vector<std::uint8_t> data(wanted);
  // Goes in as the room in the buffer and comes back as the count actually read; the output and
  // the messages use this count, not wanted.
  ULONG length = wanted;
  status = skf().ReadFile(s.app(), r.name.data(), 0, wanted, data.data(), &length);
  if (status != SAR_OK) return report_failure(options, what(s, r, "reading"), status);
  host_output out(options, host_output::access::owner_only);
  if (const int rc = out.begin(r.path); rc != exit_ok) return rc;
  // The error names the path given with -o, or "the output" for stdout, where there is no path to
  // show.
  if (!out.write(data.data(), length))
    return host_error(options, out.to_stdout() ? std::string("the output") : r.path);
  if (const int rc = out.commit(r.path); rc != exit_ok) return rc;
  // With stdout as the destination nothing is reported, even under --json, since a result line
  // would be mixed into the file's own bytes.
  const bool to_stdout = out.to_stdout();
  if (!to_stdout) {
    if (options.json) {
      emit(result_object(true, "SAR_OK").str("file", r.name).num("bytes", length));
    } else {
      success_line(options,
                   fmt::format("{} bytes of \"{}\" written to {}", length, r.name, r.path));
    }
  }
  return exit_ok;
}

// The whole input is collected before the token session opens. A slow pipe therefore does not keep
// a session or a login waiting, and unreadable or oversized input is refused without touching the
// token.
int run_write(const global_options& options, file_request& r) {
  const bool from_stdin = r.path.empty() || r.path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(options, exit_io, status_io,
                fmt::format("cannot read {}: {}", r.path, std::strerror(errno)));
  }
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[8192];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is retried, and this test has to come before the next one, which would
    // count it as a failure. A result of 0 is the end of the input and leaves failed unset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    data.insert(data.end(), chunk, chunk + n);
    // Stops as soon as the limit is passed, so endless input cannot fill memory: at most 65535 +
    // 8192 = 73727 bytes are ever held. Exactly 65535 bytes do not stop the loop; the next read
    // finds the end.
    if (data.size() > k_max_file) break;
  }
  // Closes just the descriptor opened here; stdin belongs to the process.
  if (!from_stdin) ::close(fd);
  if (failed) return fail(options, exit_io, status_io, "cannot read the data to write");
  if (data.size() > k_max_file) {
    return fail(options, exit_usage, status_usage, "a file holds at most 65535 bytes");
  }
  if (!require_library(options)) return exit_failed;
  const file_session s(options, r, token_access::changes);
  if (!s.ok()) return s.exit();
  // Writes from offset 0 in a single call. The cast cannot lose anything, as the size was limited
  // to 65535 above.
  const ULONG status =
      skf().WriteFile(s.app(), r.name.data(), 0, data.data(), static_cast<ULONG>(data.size()));
  if (status != SAR_OK) return report_failure(options, what(s, r, "writing"), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("file", r.name).num("bytes", data.size()));
  } else {
    success_line(options, fmt::format("{} bytes written to \"{}\"", data.size(), r.name));
  }
  return exit_ok;
}

// Deletes without asking for confirmation. The session is opened for changes, as for create and
// write, whereas list, info and read open it for reads.
int run_delete(const global_options& options, file_request& r) {
  if (!require_library(options)) return exit_failed;
  const file_session s(options, r, token_access::changes);
  if (!s.ok()) return s.exit();
  const ULONG status = skf().DeleteFile(s.app(), r.name.data());
  if (status != SAR_OK) return report_failure(options, what(s, r, "deleting"), status);
  if (options.json) {
    emit(result_object(true, "SAR_OK").str("file", r.name));
  } else {
    success_line(options, fmt::format("file \"{}\" deleted from \"{}\"", r.name, r.application));
  }
  return exit_ok;
}

// A file command with its application, its file name (unless a listing) and --login.
CLI::App* file_command(CLI::App& group, const char* name, const char* help, file_request& r,
                       bool with_name) {
  // The options are bound to the fields of r by reference and filled in when the command line is
  // parsed, so r has to outlive this function. The callers ensure that by capturing its shared
  // pointer in the callback they register.
  auto* command = group.add_subcommand(name, help);
  command->add_option("application", r.application, "Application name")->required();
  if (with_name) {
    command->add_option("file", r.name, "File name (1 to 31 characters)")->required();
  }
  command
      ->add_option("--login", r.login,
                   "Verify this PIN first (read from --pin-env, --pin-fd, ZQ5_PIN or the "
                   "terminal); the login ends with the command")
      ->check(CLI::IsMember({"user", "admin"}));
  // The PIN sources are offered on every file command, including those run without --login.
  add_secret_options(*command, k_pin, r.pin);
  return command;
}

}  // namespace

// The callbacks capture r by value, so pointing r at a new request for the next command leaves the
// earlier one alive with its own callback. The global options are captured by reference and must
// outlive the table.
void add_file_commands(CLI::App& app, command_table& table, const global_options& options) {
  auto* group = app.add_subcommand(
      "file", "Files of an application: create, list, info, read, write, delete");
  // One request per command: the secret sources remember the options of their own command.
  auto r = std::make_shared<file_request>();
  auto* create = file_command(*group, "create", "Create a file of a fixed size", *r, true);
  create->add_option("--size", r->size, "Size in bytes (at most 65535)")->required();
  // capture_default_str takes the field's present value, "user", as the default shown in the help,
  // so the default is written once, in file_request.
  create->add_option("--read", r->read_rights, "Who may read: nobody, admin, user, either, anyone")
      ->capture_default_str();
  create->add_option("--write", r->write_rights, "Who may write: the same names")
      ->capture_default_str();
  table.add(create, [&options, r] { return run_create(options, *r); });

  r = std::make_shared<file_request>();
  // Passing false leaves out the file argument, since a listing covers the whole application.
  auto* list = file_command(*group, "list", "List the files of an application", *r, false);
  table.add(list, [&options, r] { return run_list(options, *r); });

  r = std::make_shared<file_request>();
  auto* info = file_command(*group, "info", "Show a file's size and rights", *r, true);
  table.add(info, [&options, r] { return run_info(options, *r); });

  r = std::make_shared<file_request>();
  auto* read = file_command(*group, "read", "Read a whole file to stdout or to -o FILE", *r, true);
  read->add_option("-o,--output", r->path, "Write to this file (mode 0600) instead of stdout");
  table.add(read, [&options, r] { return run_read(options, *r); });

  r = std::make_shared<file_request>();
  auto* write =
      file_command(*group, "write", "Write a file from the start, from stdin or -i FILE", *r, true);
  // The same path field serves as the input here and as the output of read; separate requests keep
  // the two apart.
  write->add_option("-i,--input", r->path, "Read from this file instead of stdin");
  table.add(write, [&options, r] { return run_write(options, *r); });

  r = std::make_shared<file_request>();
  auto* remove = file_command(*group, "delete", "Delete a file", *r, true);
  table.add(remove, [&options, r] { return run_delete(options, *r); });
}

}  // namespace zq5::cli

// SPDX-License-Identifier: Apache-2.0
#include "secret_input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "output.h"

namespace zq5::cli {

namespace {

// A secret longer than this is a mistake (a file named by accident), not a key or a PIN.
constexpr std::size_t k_max_secret = 1024;

// The long names of the options that carry a secret on the command line.
std::vector<std::string>& secret_option_names() {
  // Names are added by add_secret_options and read by scrub_secret_arguments; the function-local
  // static is built on first use, so neither depends on the order in which globals are set up.
  static std::vector<std::string> names;
  return names;
}

// interrupted is kept apart from failed so that from_terminal can report a signal in its own
// words; from_fd treats both alike and lets errno tell them apart.
enum class line_result { ok, too_long, failed, interrupted };

// Reads up to a newline or the end; the newline (and a CR before it) is not kept.
line_result read_line(int fd, memory::wiped_bytes& out) {
  // The reserve covers the largest secret, so push_back never has to move the bytes to a new block
  // while they arrive.
  out.clear();
  out.reserve(k_max_secret + 1);
  for (;;) {
    std::uint8_t byte = 0;
    // One byte per call, so nothing after the newline is taken from the descriptor; a second ask,
    // or another reader of the same descriptor, starts at the next line.
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) return line_result::interrupted;
    if (n < 0) return line_result::failed;
    if (n == 0 || byte == '\n') break;
    // The newline is tested first, so 1024 bytes and a newline pass, while a 1025th byte gives
    // too_long. A CR counts as a byte here, since it is dropped only after the loop.
    if (out.size() == k_max_secret) return line_result::too_long;
    out.push_back(byte);
  }
  // "abc" CR LF gives "abc"; a single CR is dropped, also when the input ended without a newline.
  // Input that ends at once gives ok with an empty out.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return line_result::ok;
}

// The signal that arrived while the terminal's echo was off, raised again once it is back on.
volatile std::sig_atomic_t g_pending_signal = 0;

// Storing a sig_atomic_t is about all a handler may portably do; the interrupted read and the
// destructor of quiet_terminal do the rest. If several signals arrive, the last one is kept.
extern "C" void remember_signal(int signal) {
  g_pending_signal = signal;
}

// The position in this array pairs each signal with its saved action in previous_, whose size
// follows from it.
constexpr std::array<int, 4> k_interrupting_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The controlling terminal with echo off (newlines still echoed) for the life of the object;
// a signal in between restores the terminal before it takes effect.
class quiet_terminal {
 public:
  quiet_terminal() {
    // /dev/tty reaches the user even when stdin, stdout or stderr is redirected. saved_ must be
    // filled before anything is changed, as it is what the destructor puts back.
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) return;
    g_pending_signal = 0;
    struct sigaction action {};
    action.sa_handler = remember_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the read must return so the terminal can be restored.
    for (std::size_t i = 0; i < k_interrupting_signals.size(); ++i) {
      ::sigaction(k_interrupting_signals[i], &action, &previous_[i]);
    }
    // The handlers are in place before echo goes off, so that none of these signals can end the
    // process with the terminal left silent. Line editing stays as it was, because only the two
    // echo flags change.
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    quiet_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  // The order matters: the terminal first, then the previous signal actions, and the raise last,
  // so that the signal meets the action the process had before and may end it with echo already
  // restored. TCSAFLUSH also discards typed input not yet read, such as the rest of an answer that
  // was too long.
  ~quiet_terminal() {
    if (quiet_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (fd_ >= 0 && quiet_) {
      for (std::size_t i = 0; i < k_interrupting_signals.size(); ++i) {
        ::sigaction(k_interrupting_signals[i], &previous_[i], nullptr);
      }
    }
    if (fd_ >= 0) ::close(fd_);
    if (g_pending_signal != 0) (void)::raise(g_pending_signal);
  }
  quiet_terminal(const quiet_terminal&) = delete;
  quiet_terminal& operator=(const quiet_terminal&) = delete;

  // ask may be called only when this is true; otherwise fd_ may be -1 or the echo may still be on.
  bool ready() const { return quiet_; }
  // Shows the prompt (echo is already off) and reads the answer.
  line_result ask(const std::string& prompt, memory::wiped_bytes& out) const {
    if (::write(fd_, prompt.data(), prompt.size()) < 0) return line_result::failed;
    return read_line(fd_, out);
  }

 private:
  int fd_ = -1;
  bool quiet_ = false;
  termios saved_{};
  std::array<struct sigaction, k_interrupting_signals.size()> previous_{};
};

// Opens the terminal for one or two questions and turns the outcome into an exit code. The
// terminal object is declared first and so destroyed last: the messages are written and `again` is
// released before a remembered signal is raised.
int from_terminal(const global_options& options, const secret_spec& spec, bool confirm,
                  const std::string& prompt_for, memory::wiped_bytes& out) {
  const quiet_terminal terminal;
  if (!terminal.ready()) {
    std::string ways = "--" + spec.option + "-env VAR, --" + spec.option + "-fd FD";
    if (!spec.default_env.empty()) ways = "$" + spec.default_env + ", " + ways;
    return fail(options, exit_usage, status_usage,
                fmt::format("no {} given and no terminal to ask on: use {}", spec.what, ways));
  }
  std::string prompt = spec.what;
  prompt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(prompt[0])));
  if (!prompt_for.empty()) prompt += " for " + prompt_for;
  prompt += ": ";
  line_result r = terminal.ask(prompt, out);
  memory::wiped_bytes again;
  // The second question is asked only after a good first answer, so r then holds the outcome of
  // the last read and the checks below serve both.
  if (r == line_result::ok && confirm) r = terminal.ask("Again, to confirm: ", again);
  if (r == line_result::interrupted) return fail(options, exit_failed, status_io, "interrupted");
  if (r == line_result::too_long) {
    return fail(options, exit_usage, status_usage,
                fmt::format("the {} typed is longer than {} bytes", spec.what, k_max_secret));
  }
  if (r == line_result::failed) {
    return fail(
        options, exit_io, status_io,
        fmt::format("cannot read the {} from the terminal: {}", spec.what, std::strerror(errno)));
  }
  // Without confirm, `again` stays empty, so the comparison must depend on the flag.
  if (confirm && again != out) {
    return fail(options, exit_usage, status_usage,
                fmt::format("the two {}s typed differ", spec.what));
  }
  detail(options, fmt::format("the {} was typed on the terminal", spec.what));
  return exit_ok;
}

// Reads one line and leaves the descriptor open, so a caller can hand over several secrets on one
// descriptor, one per line.
int from_fd(const global_options& options, const secret_spec& spec, int fd,
            memory::wiped_bytes& out) {
  const line_result r = read_line(fd, out);
  if (r == line_result::too_long) {
    return fail(options, exit_usage, status_usage,
                fmt::format("--{}-fd {}: the {} is longer than {} bytes", spec.option, fd,
                            spec.what, k_max_secret));
  }
  if (r != line_result::ok) {
    return fail(options, exit_io, status_io,
                fmt::format("--{}-fd {}: {}", spec.option, fd, std::strerror(errno)));
  }
  detail(options, fmt::format("the {} came from file descriptor {}", spec.what, fd));
  return exit_ok;
}

int from_env(const global_options& options, const secret_spec& spec, const std::string& name,
             memory::wiped_bytes& out) {
  char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return fail(options, exit_usage, status_usage, fmt::format("${} is not set", name));
  }
  const std::size_t length = std::strlen(value);
  if (length > k_max_secret) {
    return fail(options, exit_usage, status_usage,
                fmt::format("${}: the {} is longer than {} bytes", name, spec.what, k_max_secret));
  }
  // getenv returns a pointer into the environment itself, so the bytes must be copied out before
  // the wipe, and the same variable cannot supply the secret a second time.
  out.assign(value, value + length);
  // /proc/PID/environ shows this copy to the user's other processes while the command runs.
  memory::wipe(value, length);
  detail(options, fmt::format("the {} came from ${}", spec.what, name));
  return exit_ok;
}

}  // namespace

// For the option "key" this adds --key-env, --key-fd and --key. The parser writes into the fields
// of sources later, so that object must stay in place until parsing is done.
void add_secret_options(CLI::App& command, const secret_spec& spec, secret_sources& sources) {
  const std::string o = "--" + spec.option;
  sources.env_option =
      command
          .add_option(o + "-env" + (spec.env_alias.empty() ? "" : "," + spec.env_alias),
                      sources.env,
                      "Environment variable that holds the " + spec.what +
                          (spec.default_env.empty() ? "" : " (default " + spec.default_env + ")"))
          ->type_name("VAR");
  sources.fd_option = command
                          .add_option(o + "-fd", sources.fd,
                                      "Read the " + spec.what +
                                          " from this file descriptor, "
                                          "up to a newline")
                          ->type_name("FD")
                          ->check(CLI::NonNegativeNumber.description(""));
  sources.text_option =
      command
          .add_option(o, sources.text,
                      "The " + spec.what +
                          " itself: visible to every user of this machine, prefer the others")
          ->type_name("TEXT");
  // Only the plain option is registered for scrubbing; the values of the -env and -fd forms are a
  // variable name and a number.
  secret_option_names().push_back(o);
}

// Needs sources already set up by add_secret_options and parsed, since the option pointers are
// null before that.
int read_secret(const global_options& options, const secret_spec& spec, secret_sources& sources,
                bool confirm, const std::string& prompt_for, memory::wiped_bytes& out) {
  const bool by_env = sources.env_option->count() > 0;
  const bool by_fd = sources.fd_option->count() > 0;
  const bool by_text = sources.text_option->count() > 0;
  // Each flag adds 0 or 1, so --key-env with --key-fd gives 2 and is refused. The default variable
  // is not counted: a source named by the user simply takes precedence over it.
  if (int(by_env) + int(by_fd) + int(by_text) > 1) {
    return fail(options, exit_usage, status_usage,
                fmt::format("give the {} one way only: --{}-env, --{}-fd or --{}", spec.what,
                            spec.option, spec.option, spec.option));
  }
  if (by_text) {
    error(fmt::format(
        "warning: a {} on the command line can be read by every user of this machine while "
        "the command runs, and may stay in the shell's history; prefer --{}-env, --{}-fd or the "
        "prompt",
        spec.what, spec.option, spec.option));
    out.assign(sources.text.begin(), sources.text.end());
    memory::wipe(sources.text.data(), sources.text.size());
    // Clearing drops the parser's stored result and resets its count, so a later call would no
    // longer see this source as given.
    sources.text_option->clear();
    return exit_ok;
  }
  if (by_fd) return from_fd(options, spec, sources.fd, out);
  if (by_env) return from_env(options, spec, sources.env, out);
  // An unset default variable leads on to the terminal, whereas an unset variable named by the
  // user is an error. One that is set but empty still counts as set, so no prompt follows.
  if (!spec.default_env.empty() && std::getenv(spec.default_env.c_str()) != nullptr) {
    return from_env(options, spec, spec.default_env, out);
  }
  return from_terminal(options, spec, confirm, prompt_for, out);
}

void scrub_secret_arguments(int argc, char** argv) {
  const auto& names = secret_option_names();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    for (const auto& name : names) {
      // For "--key abc" the secret is the next argument; the bound on i keeps a trailing "--key"
      // from reaching the null entry at argv[argc].
      if (arg == name && i + 1 < argc) {
        memory::wipe(argv[i + 1], std::strlen(argv[i + 1]));
      } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                 arg[name.size()] == '=') {
        // For "--key=abc" the name has 5 characters, so the wipe starts at offset 6 and covers 9 -
        // 5 - 1 = 3 bytes. Requiring '=' right after the name keeps "--key-env=VAR" from matching.
        memory::wipe(argv[i] + name.size() + 1, arg.size() - name.size() - 1);
      }
    }
  }
}

}  // namespace zq5::cli

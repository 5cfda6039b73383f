// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <cstdio>

#include "progress.h"
#include "token_text.h"

namespace zq5::cli {

namespace {

// Every line of a message carries the prefix, so a line read alone still says who wrote it. A
// message may quote a name or a path: its control bytes are shown, not sent to the terminal.
void to_stderr(std::string_view text) {
  erase_progress_line();
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    out += "zq5: ";
    out += terminal_text(
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    out += '\n';
    if (end == std::string_view::npos || end + 1 == text.size()) break;
    at = end + 1;
  }
  (void)std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

void error(std::string_view text) {
  to_stderr(text);
}

void note(const global_options& options, std::string_view text) {
  if (!options.quiet) to_stderr(text);
}

void detail(const global_options& options, std::string_view text) {
  if (options.verbose) to_stderr(text);
}

void success_line(const global_options& options, std::string_view text) {
  if (options.quiet || options.json) return;
  erase_progress_line();
  // A failed write shows in the flush at exit, which turns it into exit_io.
  const std::string shown = terminal_text(text);
  (void)std::fwrite(shown.data(), 1, shown.size(), stdout);
  (void)std::fputc('\n', stdout);
}

json_object result_object(bool ok, std::string_view status) {
  json_object object;
  object.boolean("ok", ok).str("status", status);
  return object;
}

void emit(const json_object& object) {
  const std::string line = object.text() + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
}

int fail(const global_options& options, int exit, std::string_view status, std::string_view message,
         const json_object& extra) {
  error(message);
  if (options.json) {
    emit(result_object(false, status).str("message", message).merge(extra));
  }
  return exit;
}

}  // namespace zq5::cli

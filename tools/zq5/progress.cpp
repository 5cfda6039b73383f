// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "units.h"

namespace zq5::cli {

namespace {

// Often enough to look alive, rarely enough to cost nothing.
constexpr std::chrono::milliseconds k_redraw_interval{200};
// Before this, a rate would be a guess.
constexpr double k_min_seconds_for_rate = 0.25;

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

void write_stderr(const std::string& text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Columns of UTF-8 text, counting one per character.
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += continuation(c) ? 0 : 1;
  return n;
}

// Keeps the last characters of a UTF-8 label that fit `room` columns, behind "..".
std::string shorten(std::string_view label, std::size_t room) {
  if (columns(label) <= room) return std::string(label);
  if (room <= 2) return std::string(room, '.');
  std::size_t at = label.size();
  for (std::size_t kept = 0; kept < room - 2 && at > 0;) {
    --at;
    if (!continuation(label[at])) ++kept;
  }
  return ".." + std::string(label.substr(at));
}

// The progress whose line is on the terminal now; one at a time.
progress* g_drawn = nullptr;

}  // namespace

void erase_progress_line() {
  if (g_drawn != nullptr) g_drawn->erase();
}

std::string progress_line(std::string_view label, std::uint64_t done, std::uint64_t total,
                          double seconds, std::size_t width) {
  if (done > total) done = total;
  const unsigned percent =
      total == 0 ? 100 : static_cast<unsigned>(static_cast<double>(done) * 100.0 / total);
  std::string tail = "  " + std::to_string(percent) + "%  " + byte_size_text(done) + " of " +
                     byte_size_text(total);
  if (seconds >= k_min_seconds_for_rate && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    tail += "  " + byte_size_text(static_cast<std::uint64_t>(rate)) + "/s";
    if (done < total) {
      tail += "  " +
              duration_text(static_cast<std::uint64_t>(std::llround((total - done) / rate))) +
              " left";
    }
  }
  // One column stays free: a line that fills the terminal wraps on some of them.
  const std::size_t room = width > tail.size() + 1 ? width - tail.size() - 1 : 0;
  return shorten(label, room) + tail;
}

progress::progress(const global_options& options, std::string label, std::uint64_t total)
    : label_(std::move(label)), total_(total) {
  enabled_ = !options.quiet && !options.no_progress && ::isatty(STDERR_FILENO) == 1;
  start_ = std::chrono::steady_clock::now();
  update(0);
}

progress::~progress() {
  erase();
}

void progress::erase() {
  if (!drawn_) return;
  write_stderr("\r" + std::string(terminal_width() - 1, ' ') + "\r");
  drawn_ = false;
  if (g_drawn == this) g_drawn = nullptr;
}

void progress::update(std::uint64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first state and the last are always drawn; those between, at most every interval.
  if (started_ && done < total_ && now - last_draw_ < k_redraw_interval) return;
  last_draw_ = now;
  draw(done);
}

void progress::draw(std::uint64_t done) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::size_t width = terminal_width();
  std::string line = progress_line(label_, done, total_, seconds, width);
  // Pads over what a longer earlier line left.
  if (const std::size_t used = columns(line); used + 1 < width) line.append(width - 1 - used, ' ');
  if (g_drawn != nullptr && g_drawn != this) g_drawn->erase();
  write_stderr("\r" + line);
  drawn_ = true;
  started_ = true;
  g_drawn = this;
}

}  // namespace zq5::cli

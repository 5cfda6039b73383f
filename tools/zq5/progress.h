// SPDX-License-Identifier: Apache-2.0
// Progress of long work (large copies now; encryption and the secure disk later): one line on
// stderr, redrawn in place, with the share done, the rate and the time left. Drawn only when
// stderr is a terminal, and never with -q or --no-progress; erased when the work ends, so that
// what follows starts on a clean line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "global_options.h"

namespace zq5::cli {

class progress {
 public:
  progress(const global_options& options, std::string label, std::uint64_t total);
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;

  // done: the units finished so far, out of total.
  void update(std::uint64_t done);
  bool shown() const { return enabled_; }

 private:
  void draw(std::uint64_t done);
  void erase();
  friend void erase_progress_line();

  std::string label_;
  std::uint64_t total_;
  bool enabled_ = false;
  bool started_ = false;  // drawn at least once
  bool drawn_ = false;    // on the terminal now
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// Erases the progress line on the terminal, if one is drawn, so that a message can follow on a
// clean line; the next update draws it again.
void erase_progress_line();

// The line for a terminal of `width` columns: "label  45%  28.8 MiB of 64 MiB  30.1 MiB/s  0:02
// left". The label is shortened from the left when the line would not fit.
std::string progress_line(std::string_view label, std::uint64_t done, std::uint64_t total,
                          double seconds, std::size_t width);

}  // namespace zq5::cli

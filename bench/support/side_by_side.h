// SPDX-License-Identifier: Apache-2.0
// The library and the bare exchange timed alternately, each call on its own, so that the ratio
// comes from calls that share the same moments of the machine's load. Which side goes first
// alternates, so that neither always follows the other.
//
//   zq5::bench::side_by_side timer;
//   for (auto _ : state) {
//     if (!timer.round([] { return library_once(); }, [] { return raw_once(); })) {
//       state.SkipWithError("an exchange failed");
//       break;
//     }
//   }
//   timer.report(state, "sign", 1.0);
//
// A third operation may be timed in the same rounds for scale (OpenSSL's own, say): name it when
// making the timer and call beside() once a round.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zq5::bench {

class side_by_side {
 public:
  using clock = std::chrono::steady_clock;

  explicit side_by_side(std::string beside_name = {}) : beside_name_(std::move(beside_name)) {}

  // One call of each side; false when either failed.
  template <typename Library, typename Raw>
  bool round(Library&& library, Raw&& raw) {
    bool library_ok = false;
    bool raw_ok = false;
    const auto t0 = clock::now();
    if (raw_first_) {
      raw_ok = raw();
    } else {
      library_ok = library();
    }
    const auto t1 = clock::now();
    if (raw_first_) {
      library_ok = library();
    } else {
      raw_ok = raw();
    }
    const auto t2 = clock::now();
    (raw_first_ ? raw_ : library_).push_back(t1 - t0);
    (raw_first_ ? library_ : raw_).push_back(t2 - t1);
    raw_first_ = !raw_first_;
    return library_ok && raw_ok;
  }

  template <typename Operation>
  bool beside(Operation&& operation) {
    const auto t0 = clock::now();
    const bool ok = operation();
    beside_ += clock::now() - t0;
    ++beside_calls_;
    return ok;
  }

  // Counters raw_<unit>_per_s and lib_<unit>_per_s (whole run, `units` per call), and two ratios
  // of the library's rate to the bare one: lib_vs_raw from the median call of each side, which a
  // preemption landing on a few calls does not move, and lib_vs_raw_total from the whole run; with
  // <name>_<unit>_per_s for the operation timed beside them.
  void report(benchmark::State& state, const std::string& unit, double units) const;

 private:
  bool raw_first_ = true;
  std::vector<clock::duration> library_;
  std::vector<clock::duration> raw_;
  std::string beside_name_;
  clock::duration beside_{};
  std::size_t beside_calls_ = 0;
};

}  // namespace zq5::bench

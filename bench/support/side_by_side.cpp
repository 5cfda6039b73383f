// SPDX-License-Identifier: Apache-2.0
#include "side_by_side.h"

#include <algorithm>
#include <numeric>

namespace zq5::bench {
namespace {

using seconds = std::chrono::duration<double>;

// Sums in the clock's own ticks and converts once at the end; no calls give 0.
double total_seconds(const std::vector<side_by_side::clock::duration>& calls) {
  return seconds(std::accumulate(calls.begin(), calls.end(), side_by_side::clock::duration{}))
      .count();
}

// Takes its own copy because nth_element reorders it. An even count yields the upper middle value:
// of 4 calls, index 2, the third smallest.
double median_seconds(std::vector<side_by_side::clock::duration> calls) {
  if (calls.empty()) return 0.0;
  const auto middle = calls.begin() + static_cast<std::ptrdiff_t>(calls.size() / 2);
  std::nth_element(calls.begin(), middle, calls.end());
  return seconds(*middle).count();
}

// Rates are the inverse of times, so raw time goes on top: 0.97 ms raw against 1.00 ms library
// gives 0.97. A zero library time gives 0 instead of a division by zero.
double ratio(double raw, double library) {
  return library > 0 ? raw / library : 0.0;
}

}  // namespace

void side_by_side::report(benchmark::State& state, const std::string& unit, double units) const {
  // "sign" makes raw_sign_per_s; an empty unit makes raw_per_s, without a doubled underscore.
  const std::string infix = unit.empty() ? "_" : "_" + unit + "_";
  const auto per_second = [units](const std::vector<clock::duration>& calls) {
    const double spent = total_seconds(calls);
    return spent > 0 ? static_cast<double>(calls.size()) * units / spent : 0.0;
  };
  state.counters["raw" + infix + "per_s"] = per_second(raw_);
  state.counters["lib" + infix + "per_s"] = per_second(library_);
  state.counters["lib_vs_raw"] = ratio(median_seconds(raw_), median_seconds(library_));
  state.counters["lib_vs_raw_total"] = ratio(total_seconds(raw_), total_seconds(library_));
  // Without a name there is no counter, even if beside() was called.
  if (!beside_name_.empty()) {
    const double spent = seconds(beside_).count();
    state.counters[beside_name_ + infix + "per_s"] =
        spent > 0 ? static_cast<double>(beside_calls_) * units / spent : 0.0;
  }
}

}  // namespace zq5::bench

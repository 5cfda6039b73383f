// SPDX-License-Identifier: Apache-2.0
// The main of a benchmark against one virtual token:
//
//   int main(int argc, char** argv) {
//     return zq5::bench::run_against_token(argc, argv, token, "Q5BENCH", {}, bench_paths, [] {
//       benchmark::RegisterBenchmark("library_vs_raw", library_vs_raw)->UseRealTime();
//     });
//   }
//
// `paths` has open(), which returns nullptr or why it failed, and close().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "token_process.h"

namespace zq5::bench {

// Starts the token and points the library at it alone, with no real devices; false, said on
// stderr, when either fails.
bool start_for_library(token_process& token, const std::string& serial,
                       const std::vector<std::string>& options);

// The benchmark flags, the token, paths.open(), the benchmarks `add` registers, the run, and
// everything closed again; 1 when anything before the run failed.
template <typename Paths, typename Add>
int run_against_token(int argc, char** argv, token_process& token, const std::string& serial,
                      const std::vector<std::string>& options, Paths& paths, Add&& add) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!start_for_library(token, serial, options)) return 1;
  if (const char* failure = paths.open()) {
    std::fprintf(stderr, "%s\n", failure);
    paths.close();
    token.stop();
    return 1;
  }
  add();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  paths.close();
  token.stop();
  return 0;
}

}  // namespace zq5::bench

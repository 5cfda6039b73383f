// SPDX-License-Identifier: Apache-2.0
// Runs a fuzz target over files or directories of inputs, without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Stands in for libFuzzer's own main: each input is read whole and handed to the one target linked
// in, all in a single process, so a target's static state carries over between inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
int run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // The targets abort or trap on a failed check, which ends the whole replay here before the count
  // is printed.
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) count += run_file(entry.path());
      }
    } else {
      count += run_file(arg);
    }
  }
  std::printf("replayed %d inputs\n", count);
  // No arguments, or only empty directories, leave the count at 0 and give exit status 1, so a
  // replay of nothing does not pass.
  return count > 0 ? 0 : 1;
}

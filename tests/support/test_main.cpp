// SPDX-License-Identifier: Apache-2.0
// The main of every test program. Each test process takes a lock namespace of its own, named
// after the program and the tests it runs (CTest runs one test per process), so that tests
// running side by side never wait for each other's machine-wide locks, nor for those of real
// users of the library; the processes it starts inherit it. A namespace set by the caller stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string lock_namespace_for(std::string_view program, std::string_view filter) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : std::string(program) + '\n' + std::string(filter)) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  const std::size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string space;
  for (const char c : program.substr(0, 16)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    space += plain ? c : '_';
  }
  char digest[16];
  static_cast<void>(std::snprintf(digest, sizeof digest, "-%012llx",
                                  static_cast<unsigned long long>(hash & 0xFFFFFFFFFFFFULL)));
  return space + digest;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string space = lock_namespace_for(argc > 0 ? argv[0] : "test", GTEST_FLAG_GET(filter));
  ::setenv("ZQ5_LOCK_NAMESPACE", space.c_str(), 0);
  return RUN_ALL_TESTS();
}

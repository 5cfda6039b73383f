# SPDX-License-Identifier: Apache-2.0
if(TARGET zq5_fat AND TARGET zq5)
  add_executable(bench_fat_vs_mtools fat_vs_mtools.cpp)
  target_link_libraries(bench_fat_vs_mtools PRIVATE zq5_options benchmark::benchmark)
  target_compile_definitions(bench_fat_vs_mtools PRIVATE ZQ5_CLI="$<TARGET_FILE:zq5>")
  add_dependencies(bench_fat_vs_mtools zq5)
endif()

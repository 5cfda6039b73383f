# SPDX-License-Identifier: Apache-2.0
# What the benchmarks against a virtual token share: its process, the bare channel to it and the
# side-by-side timing of the library against that channel.
add_library(zq5_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/token_process.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/support/side_by_side.cpp)
target_include_directories(zq5_bench_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(zq5_bench_support PUBLIC zq5_options zq5_platform benchmark::benchmark)
target_compile_definitions(zq5_bench_support
                           PRIVATE ZQ5_VTOKEN_BINARY="$<TARGET_FILE:zq5-vtoken>")
add_dependencies(zq5_bench_support zq5-vtoken)

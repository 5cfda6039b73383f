# SPDX-License-Identifier: Apache-2.0
# SKF_Digest of 1 MiB through the library against the bare channel exchange of the same command
# pieces, on one zq5-vtoken.
add_executable(bench_digest ${CMAKE_CURRENT_LIST_DIR}/digest_1mib.cpp)
target_link_libraries(bench_digest PRIVATE zq5_options zelvar_q5 zq5_platform zq5_bench_support
                                           benchmark::benchmark)

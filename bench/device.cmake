# SPDX-License-Identifier: Apache-2.0
# SKF_GetDevInfo through the library against the bare channel exchange, on one zq5-vtoken.
add_executable(bench_device ${CMAKE_CURRENT_LIST_DIR}/device_getdevinfo.cpp)
target_link_libraries(bench_device PRIVATE zq5_options zelvar_q5 zq5_platform zq5_bench_support
                                           benchmark::benchmark)
# A 64 KiB file through SKF_WriteFile and SKF_ReadFile against the same pieces on the bare channel.
add_executable(bench_device_files ${CMAKE_CURRENT_LIST_DIR}/device_files.cpp)
target_link_libraries(bench_device_files PRIVATE zq5_options zelvar_q5 zq5_platform zq5_bench_support
                                                 benchmark::benchmark)

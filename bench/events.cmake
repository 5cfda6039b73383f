# SPDX-License-Identifier: Apache-2.0
# From a virtual token's socket appearing to SKF_WaitForDevEvent reporting it, beside a plain
# inotify watcher's time for a socket appearing.
add_executable(bench_events ${CMAKE_CURRENT_LIST_DIR}/device_events.cpp)
target_link_libraries(bench_events PRIVATE zq5_options zelvar_q5 benchmark::benchmark)
target_include_directories(bench_events PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(bench_events PRIVATE ZQ5_VTOKEN_BINARY="$<TARGET_FILE:zq5-vtoken>")
add_dependencies(bench_events zq5-vtoken)

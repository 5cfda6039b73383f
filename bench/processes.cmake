# SPDX-License-Identifier: Apache-2.0
# SKF_GetDevInfo rate of four processes on four zq5-vtokens against one process on one, through
# the machine-wide call lock. The library is loaded at run time, so another build's library and
# zq5-vtoken can be given instead of this build's.
add_executable(bench_processes ${CMAKE_CURRENT_LIST_DIR}/device_processes.cpp)
target_link_libraries(bench_processes PRIVATE zq5_options benchmark::benchmark ${CMAKE_DL_LIBS})
target_include_directories(bench_processes PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(bench_processes PRIVATE
  ZQ5_VTOKEN_BINARY="$<TARGET_FILE:zq5-vtoken>" ZQ5_LIBRARY_FILE="$<TARGET_FILE:zelvar_q5>")
add_dependencies(bench_processes zq5-vtoken zelvar_q5)

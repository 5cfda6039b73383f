# SPDX-License-Identifier: Apache-2.0
add_executable(sm4_ecb_bench ${CMAKE_CURRENT_LIST_DIR}/sm4_ecb_bench.cpp)
target_link_libraries(sm4_ecb_bench PRIVATE zq5_options zq5_crypto OpenSSL::Crypto
                                            benchmark::benchmark)

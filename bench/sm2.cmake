# SPDX-License-Identifier: Apache-2.0
# SKF_ECCSignData through the library against the bare exchange of the same command, on one
# zq5-vtoken; OpenSSL's SM2 signing beside them for scale.
add_executable(bench_sm2_sign ${CMAKE_CURRENT_LIST_DIR}/sm2_sign.cpp)
target_link_libraries(bench_sm2_sign PRIVATE zq5_options zelvar_q5 zq5_platform zq5_bench_support
                                             benchmark::benchmark OpenSSL::Crypto)
add_dependencies(bench_sm2_sign zq5-vtoken)

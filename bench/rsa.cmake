# SPDX-License-Identifier: Apache-2.0
# SKF_RSASignData with a 2048-bit key against the bare exchange of the same command, on one
# zq5-vtoken; OpenSSL's RSA-2048 signing beside them for scale.
add_executable(bench_rsa_sign ${CMAKE_CURRENT_LIST_DIR}/rsa_sign.cpp)
target_link_libraries(bench_rsa_sign PRIVATE zq5_options zelvar_q5 zq5_platform zq5_bench_support
                                             benchmark::benchmark OpenSSL::Crypto)

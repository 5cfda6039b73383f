# SPDX-License-Identifier: Apache-2.0
# SKF_EncryptUpdate over the bulk channel and over the cipher commands, each against the bare
# transfers of the same bytes on the same zq5-vtoken, with OpenSSL's SM4 for scale.
add_executable(bench_cipher ${CMAKE_CURRENT_LIST_DIR}/cipher_transfer.cpp)
target_link_libraries(bench_cipher PRIVATE zq5_options zelvar_q5 zq5_platform zq5_bench_support
                                           OpenSSL::Crypto benchmark::benchmark)

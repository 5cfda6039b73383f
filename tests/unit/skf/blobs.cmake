# SPDX-License-Identifier: Apache-2.0
zq5_test(blob_tests ${CMAKE_CURRENT_LIST_DIR}/blob_algorithms_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/blob_wire_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/blob_sm2_test.cpp)
target_link_libraries(blob_tests PRIVATE zq5_skf_blobs OpenSSL::Crypto)

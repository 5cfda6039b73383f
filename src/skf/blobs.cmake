# SPDX-License-Identifier: Apache-2.0
# Key and cipher blob wire forms and the algorithm tables: pure, no device.
zq5_layer_library(zq5_skf_blobs skf ${CMAKE_CURRENT_LIST_DIR}/blob_formats.cpp)
target_link_libraries(zq5_skf_blobs PUBLIC zq5_crypto)

# SPDX-License-Identifier: Apache-2.0
# DER private keys and the token answers that blobs are read from.
zq5_fuzz_target(crypto_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_fuzz.cpp
                LIBS zq5_skf_blobs zq5_crypto CORPUS corpus/crypto)

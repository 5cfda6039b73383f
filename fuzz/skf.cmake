# SPDX-License-Identifier: Apache-2.0
# Container lists and information, certificate export pages, hash and Z answers.
zq5_fuzz_target(fuzz_container_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/container_answers.cpp
                LIBS zq5_skf zq5_apdu zq5_device zq5_frame zq5_platform CORPUS corpus/container)

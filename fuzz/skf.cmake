# SPDX-License-Identifier: Apache-2.0
# Token answers to the container, certificate and digest services.
zq5_fuzz_target(fuzz_skf_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/skf_answers.cpp
                LIBS zq5_skf zq5_apdu zq5_device zq5_frame zq5_platform CORPUS corpus/skf)

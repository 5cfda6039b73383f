# SPDX-License-Identifier: Apache-2.0
# SM2 answers through the services, and SM2 commands to the card OS.
zq5_fuzz_target(fuzz_sm2_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/sm2_answers.cpp
                LIBS zq5_skf zq5_apdu zq5_device zq5_frame zq5_platform zq5_vtoken_core
                CORPUS corpus/sm2)

# SPDX-License-Identifier: Apache-2.0
# RSA answers through the services, and RSA commands to the card OS.
zq5_fuzz_target(fuzz_rsa_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsa_answers.cpp
                LIBS zq5_skf zq5_apdu zq5_device zq5_frame zq5_platform zq5_vtoken_core
                CORPUS corpus/rsa)

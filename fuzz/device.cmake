# SPDX-License-Identifier: Apache-2.0
# Answers of the SCSI channel through the real device class and the command layer.
zq5_fuzz_target(fuzz_scsi_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_scsi_answer.cpp
                LIBS zq5_apdu zq5_device zq5_frame zq5_platform CORPUS corpus/device)
# The mass-storage payload frame on its own.
zq5_fuzz_target(fuzz_scsi_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_scsi_frame.cpp
                LIBS zq5_device CORPUS corpus/scsi_frame)
# The readers of application, PIN, file and list answers.
zq5_fuzz_target(fuzz_skf_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/skf_answers.cpp
                LIBS zq5_skf zq5_apdu zq5_device zq5_frame zq5_platform CORPUS corpus/skf_answers)
# Session-key, cipher and MAC answers and bulk transfers through the cipher workers.
zq5_fuzz_target(fuzz_cipher_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_answers.cpp
                LIBS zq5_skf zq5_apdu zq5_device zq5_frame zq5_platform CORPUS corpus/cipher)

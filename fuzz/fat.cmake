# SPDX-License-Identifier: Apache-2.0
if(TARGET zq5_fat)
  zq5_fuzz_target(fuzz_fat_mount SOURCES fat_mount.cpp LIBS zq5_fat CORPUS corpus/fat)
endif()

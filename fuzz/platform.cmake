# SPDX-License-Identifier: Apache-2.0
# The virtual token cable: request and reply decoders and the token info parser.
zq5_fuzz_target(fuzz_cable
  SOURCES platform_cable.cpp
  LIBS zq5_cable
  CORPUS corpus/cable)

# SPDX-License-Identifier: Apache-2.0
# The virtual token's card OS: sequences of command APDUs.
zq5_fuzz_target(fuzz_vtoken_card_os
  SOURCES vtoken_card_os.cpp
  LIBS zq5_vtoken_core
  CORPUS corpus/card_os)

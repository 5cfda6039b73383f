# Everything comes from Debian 12 packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
# The virtual token's store.
find_package(SQLite3 REQUIRED)

# mbed TLS 2.28 ships no CMake package on Debian; locate it by hand.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/pk.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
# The static archive, for programs that should start without loading it.
find_library(MBEDCRYPTO_STATIC_LIBRARY libmbedcrypto.a)
add_library(mbedcrypto UNKNOWN IMPORTED)
set_target_properties(mbedcrypto PROPERTIES IMPORTED_LOCATION "${MBEDCRYPTO_LIBRARY}"
                                            INTERFACE_INCLUDE_DIRECTORIES "${MBEDTLS_INCLUDE_DIR}")

if(ZQ5_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The tests read the tool's --json output with a parser nobody here wrote.
  find_package(nlohmann_json 3 REQUIRED)
  include(GoogleTest)
endif()
if(ZQ5_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Warning and sanitizer flags shared by every target of the project.
add_library(zq5_options INTERFACE)
target_compile_options(zq5_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wimplicit-fallthrough -Wformat=2)
if(ZQ5_WERROR)
  target_compile_options(zq5_options INTERFACE -Werror)
endif()
if(ZQ5_SANITIZE)
  target_compile_options(zq5_options INTERFACE -fsanitize=${ZQ5_SANITIZE} -fno-omit-frame-pointer
                                               -fno-sanitize-recover=all)
  target_link_options(zq5_options INTERFACE -fsanitize=${ZQ5_SANITIZE})
endif()
if(ZQ5_FUZZ)
  target_compile_options(zq5_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(zq5_options INTERFACE -fsanitize=address,undefined)
  # clang leaves the sanitizer and coverage runtimes out of a shared library, to be found in the
  # program that loads it: a shared library's undefined symbols are no error in this build.
  target_link_options(zq5_options INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:-z,undefs>)
endif()

# The layer libraries are static, position independent and hidden; only the
# shared library's exports are visible.
function(zq5_layer_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC zq5_options)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
endfunction()

# A GoogleTest executable registered with CTest.
function(zq5_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zq5_options GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

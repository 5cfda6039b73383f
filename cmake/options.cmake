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
  # Fuzzing shortcuts in the code (the exchange's retry pause of zero) are compiled in only here;
  # a fuzz build is never installed.
  target_compile_definitions(zq5_options INTERFACE FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
  # clang leaves the sanitizer and coverage runtimes out of a shared library, to be found in the
  # program that loads it: a shared library's undefined symbols are no error in this build.
  target_link_options(zq5_options INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:-z,undefs>)
endif()

# The layer libraries are static, position independent and hidden; only the
# shared library's exports are visible. Each layer's headers are reachable only through a
# staging directory that holds its own folder, and a layer sees the headers of the layers it
# links: an include of a layer above (or, from the virtual token, of any library layer) does not
# resolve and fails the build.
# zq5_layer_library(<target> <folder under src/> sources...)
function(zq5_layer_library name folder)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC zq5_options)
  set(stage ${PROJECT_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${stage}/${folder})
    file(MAKE_DIRECTORY ${stage})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${stage}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${name} PUBLIC ${stage} ${PROJECT_SOURCE_DIR}/include)
endfunction()

# A GoogleTest executable registered with CTest. The tests of one build tree keep their lock files
# in a private lock directory, and each test process locks in a namespace of its own
# (tests/support/test_main.cpp): a test and the processes it starts exclude each other through
# the machine-wide lock, but never meet other tests, other build trees or real users.
set(ZQ5_TEST_LOCK_DIR ${PROJECT_BINARY_DIR}/test-locks)
file(MAKE_DIRECTORY ${ZQ5_TEST_LOCK_DIR})
function(zq5_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zq5_options GTest::gtest zq5_test_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "ZQ5_LOCK_DIR=${ZQ5_TEST_LOCK_DIR}")
endfunction()

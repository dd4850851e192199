# Helpers shared by the folders' CMakeLists.

# velmar_sources(VAR common.cpp ... POSIX a_posix.cpp ... WINDOWS a_windows.cpp ...)
# Sets VAR to the common sources plus the current platform's.
function(velmar_sources var)
  cmake_parse_arguments(ARG "" "" "POSIX;WINDOWS" ${ARGN})
  set(out ${ARG_UNPARSED_ARGUMENTS})
  if(WIN32)
    list(APPEND out ${ARG_WINDOWS})
  else()
    list(APPEND out ${ARG_POSIX})
  endif()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# velmar_test(NAME SOURCES ... LIBS ... [TIMEOUT seconds])
# A GoogleTest executable whose cases ctest runs one by one (in parallel).
# TIMEOUT (default 300) is scaled by VELMAR_TEST_TIMEOUT_SCALE.
function(velmar_test name)
  if(NOT VELMAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Slow builds (sanitizers, Wine) stretch the tests' own waits by this factor;
  # ctest's limit stretches with them.
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${VELMAR_TEST_TIMEOUT_SCALE}")
  add_executable(${name} ${ARG_SOURCES})
  # Tests use the test transport of the sockets (AF_UNIX where the system has it).
  set_target_properties(${name} PROPERTIES VELMAR_TEST_TRANSPORT ON)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock_main)
  # GoogleTest's headers are parsed once per build, not once per test file.
  if(NOT TARGET velmar_test_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/velmar_test_pch.cpp "")
    add_library(velmar_test_pch STATIC ${CMAKE_BINARY_DIR}/velmar_test_pch.cpp)
    target_link_libraries(velmar_test_pch PRIVATE GTest::gmock)
    target_precompile_headers(velmar_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${name} REUSE_FROM velmar_test_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

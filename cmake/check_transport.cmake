# Run as a test: checks that the shipped program SHIPPED contains none of the
# sockets' test transport, and that the test build TEST_BUILD does (so that
# the check looks for the right thing).
# Usage: cmake -DNM=... -DSHIPPED=... -DTEST_BUILD=... -P check_transport.cmake
cmake_minimum_required(VERSION 3.25)
set(marker "unixSocketsMissing")

function(has_marker file out)
  execute_process(COMMAND ${NM} ${file} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed")
  endif()
  string(FIND "${symbols}" "${marker}" at)
  if(at EQUAL -1)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

has_marker(${TEST_BUILD} test_build_has)
if(NOT test_build_has)
  message(FATAL_ERROR "${TEST_BUILD} lacks the test transport (${marker}): this check is blind")
endif()
has_marker(${SHIPPED} shipped_has)
if(shipped_has)
  message(FATAL_ERROR "${SHIPPED} contains the sockets' test transport (${marker})")
endif()
message(STATUS "${SHIPPED}: AF_UNIX only")

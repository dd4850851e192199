# Run as a test: a program that crashes, run the way ctest runs the test
# programs (through EMULATOR, if any), must end with a non-zero exit code;
# otherwise every test program that crashes would pass. PROGRAM is the
# end-to-end tests' child program, whose "crash" mode writes through a null
# pointer in its main thread or, with "thread", in another one.
# Usage: cmake -DEMULATOR=... -DPROGRAM=... -P check_crash.cmake
cmake_minimum_required(VERSION 3.25)
foreach(where IN ITEMS main thread)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} crash ${where}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT out MATCHES "crashing")
    message(FATAL_ERROR "the program did not run (exit code ${rc}):\n${out}\n${err}")
  endif()
  if(rc EQUAL 0)
    message(FATAL_ERROR "a crash in the ${where} thread ended with exit code 0; "
                        "is a debugger set up to catch crashes?\n${err}")
  endif()
  message(STATUS "a crash in the ${where} thread ends with exit code ${rc}")
endforeach()

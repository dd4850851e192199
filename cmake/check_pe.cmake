# Run as a test: checks that the Windows program FILE imports no DLL beyond the
# system's own (static runtime) and has the expected SUBSYSTEM ("CUI" or "GUI").
# Usage: cmake -DOBJDUMP=... -DFILE=... -DSUBSYSTEM=CUI -P check_pe.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed")
endif()

set(system_dlls advapi32 bcrypt kernel32 msvcrt ntdll ole32 shell32 shlwapi user32 userenv ws2_32)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(foreign "")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: ([^\n]+)" "\\1" dll "${line}")
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" name "${dll}")
  if(NOT name IN_LIST system_dlls AND NOT name MATCHES "^api-ms-win-")
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${FILE} imports non-system DLLs: ${foreign}")
endif()

if(NOT dump MATCHES "Subsystem[\t ]+[0-9a-fA-F]+[\t ]+\\(Windows ${SUBSYSTEM}\\)")
  string(REGEX MATCH "Subsystem[\t ][^\n]*" found "${dump}")
  message(FATAL_ERROR "${FILE}: expected the Windows ${SUBSYSTEM} subsystem, found \"${found}\"")
endif()
message(STATUS "${FILE}: static, Windows ${SUBSYSTEM}")

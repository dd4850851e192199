# What an install holds besides the programs (their install() rules sit with
# each program), the tests of those files, and the packages CPack makes of an
# install: a Debian package on Linux, a zip of the static .exe files from the
# Windows build.
#
#   cmake --install build/native --prefix ~/.local      # relocatable: the client
#                                                       # finds the holder beside itself
#   cpack --config build/native/CPackConfig.cmake -B DIR   # velmar_<version>_amd64.deb
#   cpack --config build/windows/CPackConfig.cmake -B DIR  # velmar-<version>-windows-x86_64.zip
#
# The release preset builds the Windows programs too (VELMAR_PACKAGE_WINDOWS)
# and its package step makes both files.

set(CPACK_PACKAGE_CONTACT "velmar developers <velmar@example.org>" CACHE STRING
    "Maintainer of the packages (name and address)")

set(velmar_docs README.md docs/protocol.md docs/performance.md)
list(TRANSFORM velmar_docs PREPEND ${CMAKE_SOURCE_DIR}/)

if(WIN32)
  # A flat folder: the programs, the README, and docs/ beside it as the README links them.
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/protocol.md ${CMAKE_SOURCE_DIR}/docs/performance.md
          DESTINATION docs)
else()
  find_program(VELMAR_GZIP gzip REQUIRED)
  install(FILES ${velmar_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME velmar)
  install(CODE "
    set(VELMAR_RELEASE_VERSION [[${VELMAR_RELEASE_VERSION}]])
    set(VELMAR_MODULE_VERSION [[${VELMAR_MODULE_VERSION}]])
    set(VELMAR_VCS_SOURCE [[${CMAKE_BINARY_DIR}/internal/buildinfo/vcs_info.cpp]])
    set(VELMAR_MAINTAINER [[${CPACK_PACKAGE_CONTACT}]])
    set(VELMAR_GZIP [[${VELMAR_GZIP}]])
    set(VELMAR_VERSION_SCRIPT [[${CMAKE_SOURCE_DIR}/cmake/VelmarPackageVersion.cmake]])
    set(VELMAR_DOCDIR [[${CMAKE_INSTALL_DOCDIR}]])
    include([[${CMAKE_SOURCE_DIR}/cmake/debian/changelog.cmake]])")

  # Manual pages, compressed as Debian installs them (-n: no name or time in
  # the file, so that the same page gives the same bytes).
  set(velmar_pages velmar-client velmar-holder velmar-startup)
  set(velmar_page_files)
  foreach(page ${velmar_pages})
    set(source ${CMAKE_SOURCE_DIR}/docs/man/${page}.1)
    set(compressed ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(
      OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${VELMAR_GZIP} -9nc ${source} > ${compressed}
      DEPENDS ${source}
      COMMENT "Compressing the manual page ${page}(1)")
    list(APPEND velmar_page_files ${compressed})
  endforeach()
  add_custom_target(velmar_man_pages ALL DEPENDS ${velmar_page_files})
  install(FILES ${velmar_page_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  install(FILES ${CMAKE_SOURCE_DIR}/completion/velmar-client.bash
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          RENAME velmar-client)

  if(VELMAR_TESTS)
    add_test(NAME ManPages COMMAND ${CMAKE_SOURCE_DIR}/docs/man/man_test.sh ${velmar_page_files})
    add_test(NAME ManPageMatchesHelp
             COMMAND ${CMAKE_SOURCE_DIR}/docs/man/help_drift_test.sh $<TARGET_FILE:velmar-client>
                     ${CMAKE_SOURCE_DIR}/docs/man/velmar-client.1
                     ${CMAKE_SOURCE_DIR}/completion/velmar-client.bash)
    add_test(NAME Completion
             COMMAND ${CMAKE_SOURCE_DIR}/completion/completion_test.sh $<TARGET_FILE:velmar-client>
                     ${CMAKE_SOURCE_DIR}/completion/velmar-client.bash)
    add_test(NAME PackageVersion
             COMMAND ${CMAKE_COMMAND} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package_version_test
                     -P ${CMAKE_SOURCE_DIR}/cmake/package_version_test.cmake)
    math(EXPR completion_timeout "60 * ${VELMAR_TEST_TIMEOUT_SCALE}")
    set_tests_properties(ManPages ManPageMatchesHelp PackageVersion PROPERTIES TIMEOUT 60)
    set_tests_properties(Completion PROPERTIES TIMEOUT ${completion_timeout})
  endif()
endif()

# The Windows programs, cross-built beside a native release build so that one
# package step makes both packages.
option(VELMAR_PACKAGE_WINDOWS "Also build the Windows programs and package them as a zip" OFF)
if(VELMAR_PACKAGE_WINDOWS AND NOT WIN32)
  include(ExternalProject)
  set(velmar_windows_dir ${CMAKE_BINARY_DIR}/windows)
  ExternalProject_Add(velmar_windows
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${velmar_windows_dir}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
               -DCMAKE_BUILD_TYPE=Release
               -DVELMAR_TESTS=OFF
               -DVELMAR_RELEASE_VERSION=${VELMAR_RELEASE_VERSION}
               -DVELMAR_MODULE_VERSION=${VELMAR_MODULE_VERSION}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
endif()

# --- CPack
set(CPACK_PACKAGE_NAME velmar)
set(CPACK_PACKAGE_VENDOR "the velmar developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps terminal programs running while their client is away")
set(CPACK_PACKAGE_DESCRIPTION
    "velmar-holder keeps child processes alive on behalf of a client that may
disconnect and come back: plain processes writing to files, and terminal
programs in a pseudo terminal whose output it buffers and replays to a client
that reconnects. velmar-client makes it a session keeper used from a shell:
start a session, attach, detach, and reattach later from any terminal.
velmar-startup starts the product's main program at log-on, detached, with its
output in log files.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The version is set at packaging time from what the build recorded
# (cmake/VelmarPackageVersion.cmake): these are its inputs.
set(CPACK_VELMAR_RELEASE_VERSION "${VELMAR_RELEASE_VERSION}")
set(CPACK_VELMAR_MODULE_VERSION "${VELMAR_MODULE_VERSION}")
set(CPACK_VELMAR_VCS_SOURCE ${CMAKE_BINARY_DIR}/internal/buildinfo/vcs_info.cpp)
set(CPACK_VELMAR_VERSION_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/VelmarPackageVersion.cmake)
set(CPACK_VELMAR_WINDOWS_BUILD "${velmar_windows_dir}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/VelmarCPackProject.cmake)
set(CPACK_PACKAGE_VERSION "0")  # replaced when packaging

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  if(VELMAR_PACKAGE_WINDOWS)
    list(APPEND CPACK_GENERATOR ZIP)
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, man-db")
endif()
include(CPack)
